#pragma once

#include <functional>
#include <memory>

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

    // A callback that may be called from any thread and relays its argument to callback in the
    // context's thread. Empty when context is null or callback is empty, so callers can skip it.
    template <typename T>
    static std::function<void(const T&)> relay(QObject* context, std::function<void(const T&)> callback)
    {
        if (!context || !callback)
            return {};
        return [target = ContextCallback(context), callback = std::move(callback)](const T& value) {
            target.post([callback, value]() { callback(value); });
        };
    }

private:
    std::shared_ptr<ContextCallbackGuard> m_guard;
};
