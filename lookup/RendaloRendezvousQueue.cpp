/*
 * Keeps a singly linked list in which the queue owns the nodes and the items only pass through, so
 * whoever dequeues an item has to free it.
 */
#include "lookup/RendaloRendezvousQueue.h"

RendaloRendezvousQueue* rendaloRendezvous_newQueue() { return new RendaloRendezvousQueue; }

void rendaloRendezvous_enqueue(RendaloRendezvousQueue* queue, void* item)
{
    auto* node = new RendaloRendezvousQueueNode{item, nullptr};
    std::lock_guard<std::mutex> lock(queue->mutex);
    const bool wasEmpty = queue->head == nullptr;
    if (wasEmpty)
        queue->head = node;
    else
        queue->tail->next = node;
    queue->tail = node;
    // Consumers sleep only while the list is empty, so this is the append that must wake them. A
    // second append right behind it finds the list non-empty and signals nothing, hence all
    // waiters are woken, not one.
    if (wasEmpty)
        queue->itemAvailable.notify_all();
}

void* rendaloRendezvous_dequeue(RendaloRendezvousQueue* queue)
{
    std::unique_lock<std::mutex> lock(queue->mutex);
    queue->itemAvailable.wait(lock, [queue] { return queue->head != nullptr; });
    RendaloRendezvousQueueNode* node = queue->head;
    queue->head = node->next;
    if (queue->head == nullptr)
    {
        queue->tail = nullptr;
        queue->drained.notify_all();
    }
    lock.unlock();
    void* item = node->item;
    delete node;
    return item;
}

void rendaloRendezvous_drainQueue(RendaloRendezvousQueue* queue, void (*freeItem)(void* item))
{
    // The mutex stays held while `freeItem` runs, so `freeItem` must not call back into this
    // queue. With a null `freeItem` only the nodes are freed.
    std::lock_guard<std::mutex> lock(queue->mutex);
    RendaloRendezvousQueueNode* node = queue->head;
    while (node != nullptr)
    {
        RendaloRendezvousQueueNode* next = node->next;
        if (node->item != nullptr && freeItem != nullptr)
            freeItem(node->item);
        delete node;
        node = next;
    }
    queue->head = nullptr;
    queue->tail = nullptr;
    queue->drained.notify_all();
}

void rendaloRendezvous_freeQueue(RendaloRendezvousQueue* queue, void (*freeItem)(void* item))
{
    if (queue == nullptr)
        return;
    rendaloRendezvous_drainQueue(queue, freeItem);
    delete queue;
}
