#pragma once

// A multicast DNS responder stand-in on 127.0.0.1 for the lookup tests:
// the lookup is given loopback sockets and this responder's address in
// place of the multicast group, so nothing leaves the machine. It answers
// every PTR question with the datagrams it was given for those, and every
// address question (A and AAAA) with the datagrams it was given for these,
// and keeps the questions.

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace zvtest {

inline sockaddr_in loopbackAddress(uint16_t port = 0)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

class MdnsResponder
{
public:
    using Datagrams = std::vector<std::vector<uint8_t>>;

    MdnsResponder()
    {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = loopbackAddress();
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address_;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address_), &length);
        thread_ = std::thread([this] { run(); });
    }
    ~MdnsResponder()
    {
        stop_.store(true);
        thread_.join();
        ::close(fd_);
    }
    MdnsResponder(const MdnsResponder&) = delete;
    MdnsResponder& operator=(const MdnsResponder&) = delete;

    const sockaddr_in& address() const { return address_; }
    // The answers to PTR questions.
    void answerWith(Datagrams datagrams)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        answers_ = std::move(datagrams);
    }
    // The answers to address questions.
    void answerAddressesWith(Datagrams datagrams)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        addressAnswers_ = std::move(datagrams);
    }
    Datagrams questions() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return questions_;
    }
    size_t questionCount() const { return questions().size(); }

    // The type of a question's first question (0 when it cannot be read):
    // the name is read as the lookup writes it, uncompressed.
    static unsigned firstQuestionType(const std::vector<uint8_t>& question)
    {
        size_t at = 12;
        while (at < question.size() && question[at] != 0)
            at += 1 + question[at];
        return at + 3 <= question.size() ? static_cast<unsigned>(question[at + 1] << 8 | question[at + 2]) : 0;
    }

private:
    void run()
    {
        while (!stop_.load())
        {
            pollfd wait{fd_, POLLIN, 0};
            if (::poll(&wait, 1, 20) != 1)
                continue;
            uint8_t buffer[2048];
            sockaddr_in from{};
            socklen_t length = sizeof from;
            const ssize_t got = ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
            if (got <= 0)
                continue;
            const std::vector<uint8_t> question(buffer, buffer + got);
            Datagrams answers;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                questions_.push_back(question);
                answers = firstQuestionType(question) == 12 ? answers_ : addressAnswers_;
            }
            for (const auto& answer : answers)
                ::sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
        }
    }

    int fd_ = -1;
    sockaddr_in address_{};
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    Datagrams answers_;
    Datagrams addressAnswers_;
    Datagrams questions_;
    std::thread thread_;
};

} // namespace zvtest
