/*
 * Turns connection commands into text, so a test can compare the exact sequence of calls with a
 * list. The control and the test share one journal; the control appends a line per call, and the
 * test reads the lines back. A mutex guards both sides, since calls may arrive on several threads.
 * The callbacks passed to a command are only noted as present and are not run.
 */
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ZelkVPN/connection/ConnectionControlling.h"
#include "platform/dispatch/DispatchQueue.h"

namespace zelk::app::testing {

/// Records one line per call, in order, from any thread.
class Journal {
public:
    void add(std::string line) {
        std::lock_guard guard(lock_);
        lines_.push_back(std::move(line));
    }
    std::vector<std::string> lines() const {
        std::lock_guard guard(lock_);
        // The copy is made under the lock, so the caller's list stays unchanged while other
        // threads go on adding.
        return lines_;
    }

private:
    mutable std::mutex lock_;
    std::vector<std::string> lines_;
};

/// Connection control that writes each call into a journal, marking calls off the main thread.
class JournalControl final : public ConnectionControlling {
public:
    explicit JournalControl(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}
    void quickConnect() override { add("quick connect"); }
    void disconnect(bool force, Prompt prompt, Completion completion) override {
        add(std::string(force ? "disconnect force" : "disconnect") + (prompt || completion ? " with callbacks" : ""));
    }
    void resumeVPN(xpc::AppTunnelMessage::ResumeType mode) override {
        add("resume " + xpc::AppTunnelMessage::rawValue(mode));
    }
    void connectToResolvedTargetOnMainQueue(std::weak_ptr<const void> holder) override {
        add(holder.expired() ? "connect resolved (holder gone)" : "connect resolved");
    }
    void disconnectAfterRuleEvaluation() override { add("disconnect after rules"); }

private:
    void add(std::string line) {
        // The thread is checked here, on the caller's own thread, before the line enters the
        // journal.
        journal_->add(platform::DispatchQueue::isMainThread() ? line : line + " (off the main thread)");
    }
    std::shared_ptr<Journal> journal_;
};

}  // namespace zelk::app::testing
