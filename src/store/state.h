// dbStoreState: where a database stands in its life, kept for the storage
// manager and for the owners of its parts that must stop it when a step
// they run is cut short.
//
//   closed --open--> unchanged --first change--> changed
//                        ^                          |
//                        +---- commit, rollback ----+
//   a step cut short (commit, rollback, collection, allocation) --> broken
//   broken --rollback, close (rebuilt from the file)--> unchanged, closed
//
// "changed" means that page 0 says dirty on disk: no page of the working
// state is written before it does (dbDatabase::beginChange). "broken"
// carries the message that refuses changes and commits until rollback or
// close restore the state from the file.
#pragma once

class dbStoreState {
public:
    enum class State { closed, unchanged, changed, broken };

    State get() const { return state; }
    void set(State s) {
        state = s;
        if (s != State::broken) reason = nullptr;
    }
    void breakWith(const char* why) {
        state = State::broken;
        reason = why;
    }
    // The refusal's message while broken.
    const char* brokenReason() const { return reason; }

    // Armed over the part of a step whose intermediate states are not
    // consistent ones: an error that unwinds it there breaks the state with
    // the given message. A step begun while the state was broken already is
    // refused at its first change and keeps the message of what broke it.
    class RecoveryGuard {
    public:
        explicit RecoveryGuard(dbStoreState& state, const char* reason = nullptr)
            : state(state), reason(reason), brokenBefore(state.get() == State::broken) {}
        ~RecoveryGuard() {
            if (reason && !brokenBefore) state.breakWith(reason);
        }
        RecoveryGuard(const RecoveryGuard&) = delete;
        RecoveryGuard& operator=(const RecoveryGuard&) = delete;
        void arm(const char* why) { reason = why; }
        void dismiss() { reason = nullptr; }

    private:
        dbStoreState& state;
        const char* reason;
        bool brokenBefore;
    };

private:
    State state = State::closed;
    const char* reason = nullptr;
};
