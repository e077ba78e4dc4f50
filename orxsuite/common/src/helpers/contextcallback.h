#pragma once

#include <functional>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

class QObject;
struct ContextCallbackGuard;

// Delivers functions into the thread of a context object, from any thread.
//
// Create it in the caller's thread from the context; later, from any thread, post() queues a
// function to run in the context's thread. The function never runs inside post(), and it is
// dropped silently when the context has been destroyed first (also when it is destroyed while
// the function is still queued). No raw pointer to the context is used outside a lock.
class ContextCallback
{
public:
    ContextCallback() = default;
    explicit ContextCallback(QObject* context);

    // True while a context was given and has not been destroyed.
    bool isAlive() const;

    // Queues fn into the context's thread. Returns false when it was dropped.
    bool post(std::function<void()> fn) const;

    template <typename... Args> using Callback = std::function<void(const Args&...)>;

    // A callback that may be called from any thread and relays copies of its arguments to callback
    // in the context's thread. Empty when context is null or callback is empty, so callers can skip
    // it. Create it in the caller's thread: relay<int>(context, onResult).
    template <typename... Args>
    static Callback<Args...> relay(QObject* context,
                                   typename std::common_type<Callback<Args...>>::type callback)
    {
        if (!context || !callback)
            return {};
        return [target = ContextCallback(context), callback = std::move(callback)](const Args&... args) {
            target.post([callback, values = std::make_tuple(args...)]() { std::apply(callback, values); });
        };
    }

private:
    std::shared_ptr<ContextCallbackGuard> m_guard;
};
