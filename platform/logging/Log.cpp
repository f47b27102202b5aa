#include "platform/logging/Log.h"

#include <condition_variable>
#include <cstdlib>
#include <thread>

#include "platform/dispatch/Clock.h"

namespace zelk::platform {

namespace {

thread_local bool tOnWriter = false;

/// The one background writer of the process: a serial queue of (logger, message)
/// items. Items are taken in batches; a logger is flushed before the writer turns
/// to another logger and at the end of every batch, so lines of several loggers
/// that share a file keep the order in which they were logged.
class Writer {
public:
    struct Item {
        AbstractLogger::Ptr logger;
        std::shared_ptr<const LogMessage> message;
    };

    static Writer& shared() {
        // Never destroyed: messages may still be logged while the process exits.
        static Writer* writer = [] {
            // Process-wide objects that writing uses must be made before the exit
            // handler is registered, so that they are destroyed only after it has run.
            DispatchClock::current();
            auto* created = new Writer;
            std::atexit([] { Writer::shared().drain(); });
            std::at_quick_exit([] { Writer::shared().drain(); });
            return created;
        }();
        return *writer;
    }

    /// Queues the item; answers its sequence number.
    std::uint64_t enqueue(Item item) {
        bool wake;
        std::uint64_t sequence;
        {
            std::lock_guard lock(mutex_);
            pending_.push_back(std::move(item));
            sequence = ++enqueued_;
            wake = sleeping_;
        }
        if (wake) wakeUp_.notify_one();
        return sequence;
    }

    /// Waits until the item with this sequence number is written.
    void waitFor(std::uint64_t sequence) {
        if (tOnWriter) return;  // a logger that logs itself must not wait for itself
        std::unique_lock lock(mutex_);
        writtenChanged_.wait(lock, [&] { return written_ >= sequence; });
    }

    void drain() {
        std::uint64_t last;
        {
            std::lock_guard lock(mutex_);
            last = enqueued_;
        }
        waitFor(last);
    }

private:
    Writer() {
        std::thread([this] { loop(); }).detach();
    }

    void loop() {
        tOnWriter = true;
        std::vector<Item> batch;
        std::unique_lock lock(mutex_);
        for (;;) {
            sleeping_ = true;
            wakeUp_.wait(lock, [&] { return !pending_.empty(); });
            sleeping_ = false;
            batch.swap(pending_);
            const std::uint64_t upTo = enqueued_;
            lock.unlock();

            AbstractLogger* previous = nullptr;
            for (const auto& item : batch) {
                if (previous && previous != item.logger.get()) flushQuietly(*previous);
                previous = item.logger.get();
                try {
                    item.logger->logMessage(*item.message);
                } catch (...) {
                    // A message that cannot be written is dropped; the writer goes on.
                }
            }
            if (previous) flushQuietly(*previous);
            batch.clear();

            lock.lock();
            written_ = upTo;
            writtenChanged_.notify_all();
        }
    }

    static void flushQuietly(AbstractLogger& logger) {
        try {
            logger.flush();
        } catch (...) {
        }
    }

    std::mutex mutex_;
    std::condition_variable wakeUp_;
    std::condition_variable writtenChanged_;
    std::vector<Item> pending_;
    std::uint64_t enqueued_ = 0;
    std::uint64_t written_ = 0;
    bool sleeping_ = false;
};

}  // namespace

void AbstractLogger::setLogFormatter(LogFormatter::Ptr formatter) {
    std::lock_guard lock(formatterMutex_);
    formatter_ = std::move(formatter);
}

LogFormatter::Ptr AbstractLogger::logFormatter() const {
    std::lock_guard lock(formatterMutex_);
    return formatter_;
}

Log::Log() { Writer::shared(); }

Log::~Log() noexcept { flush(); }

void Log::addLogger(AbstractLogger::Ptr logger, LogLevel level) {
    if (!logger) return;
    std::lock_guard lock(mutex_);
    loggers_.push_back({std::move(logger), level});
}

void Log::log(bool asynchronous, std::shared_ptr<const LogMessage> message) {
    if (!message) return;
    std::uint64_t sequence = 0;
    {
        std::lock_guard lock(mutex_);
        for (const auto& entry : loggers_) {
            if (!passes(entry.level, message->flag())) continue;
            sequence = Writer::shared().enqueue({entry.logger, message});
        }
        if (sequence != 0) lastSequence_.store(sequence);
    }
    if (!asynchronous && sequence != 0) Writer::shared().waitFor(sequence);
}

void Log::flush() { Writer::shared().waitFor(lastSequence_.load()); }

}  // namespace zelk::platform
