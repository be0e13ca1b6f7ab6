#pragma once

#include <condition_variable>
#include <mutex>

// A list of items between threads, guarded by its mutex: the transmit queue
// of the rendezvous core (its items are RendaloRendezvousItem) and the
// receive queue of the Rendalo transport (layer packets). A null item is an
// end marker: the consumer stops at it.
struct RendaloRendezvousQueueNode
{
    void* item;
    RendaloRendezvousQueueNode* next;
};

struct RendaloRendezvousQueue
{
    std::mutex mutex;
    // Signalled when an item is appended to an empty list.
    std::condition_variable itemAvailable;
    // Signalled whenever the list becomes empty.
    std::condition_variable drained;
    RendaloRendezvousQueueNode* head = nullptr;
    RendaloRendezvousQueueNode* tail = nullptr;
};

// An empty queue; free it with rendaloRendezvous_freeQueue.
RendaloRendezvousQueue* rendaloRendezvous_newQueue();

// Appends an item (null: an end marker).
void rendaloRendezvous_enqueue(RendaloRendezvousQueue* queue, void* item);

// Takes the head item, waiting while the list is empty.
void* rendaloRendezvous_dequeue(RendaloRendezvousQueue* queue);

// Empties the list, handing every item that is not an end marker to
// `freeItem`, and signals `drained`.
void rendaloRendezvous_drainQueue(RendaloRendezvousQueue* queue, void (*freeItem)(void* item));

// Drains the queue with `freeItem` and frees it. Nobody may use it any more.
void rendaloRendezvous_freeQueue(RendaloRendezvousQueue* queue, void (*freeItem)(void* item));
