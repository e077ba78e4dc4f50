/*
 * Base updateTransaction: reads the whole transaction tree, applies change, then writes the result
 * as a separate request.
 */
#include "device/abstractdevice.h"

#include <QPointer>

void AbstractDevice::updateTransaction(TransactionChange change, QObject* context,
                                       std::function<void(bool)> done)
{
    if (!change)
        return;
    QPointer<QObject> target(context);
    // The read answers on this object's thread, so change runs there.
    readTransaction(
        this, [this, change = std::move(change), target, done = std::move(done)](const QVariantMap& tree) {
            const QVariantMap update = change(tree);
            // An empty update stops here; done(false) runs only while the context still exists.
            if (update.isEmpty()) {
                if (done && target)
                    done(false);
                return;
            }
            writeTransaction(update, target, [done]() {
                if (done)
                    done(true);
            });
        });
}
