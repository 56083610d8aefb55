// State that one call keeps on the C++ side for the code it reaches through
// the host: a step opens a scope for the time it walks its program, and the
// handlers that the walk calls find the innermost open scope of that state on
// their thread. Scopes nest: a walk started from inside another opens its own,
// and the outer one is found again when the inner one closes. Code reached
// while no scope is open finds none and works without the state.
#pragma once

#include <utility>

namespace pyhost {

template <class State>
class Scoped {
public:
    template <class... Args>
    explicit Scoped(Args&&... args) : state_(std::forward<Args>(args)...), outer_(innermost_) {
        innermost_ = this;
    }
    ~Scoped() { innermost_ = outer_; }
    Scoped(const Scoped&) = delete;
    Scoped& operator=(const Scoped&) = delete;

    State& state() { return state_; }

    // The state of the innermost open scope on this thread, or null.
    static State* innermost() { return innermost_ ? &innermost_->state_ : nullptr; }

private:
    State state_;
    Scoped* outer_;
    static inline thread_local Scoped* innermost_ = nullptr;
};

}  // namespace pyhost
