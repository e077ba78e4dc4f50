#pragma once

#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

// The values a device is expected to read back after a write: {property name: expected value}, an
// invalid value meaning "read it back and accept what is read". Looks properties up in the
// reader's property list (by name, without regard to case), which must outlive it, and keeps each
// entry under the name the list gives the property.
class TransactionConfirmation
{
public:
    explicit TransactionConfirmation(const QVariantList& properties, const QVariantMap& expected = {});

    bool contains(const QString& name) const;
    bool hasExpectation(const QString& name) const;
    QVariant expectedValue(const QString& name) const;
    void remove(const QString& name);
    bool isEmpty() const { return m_expected.isEmpty(); }
    QVariantMap expected() const { return m_expected; }
    // The properties that the handler rules added to what was written (the list's names).
    QStringList namedByHandlers() const { return m_namedByHandlers; }
    // Takes out the entries of names the list does not hold: no read can settle them.
    QStringList takeUnlisted();

    // "Confirmed" or "ConfirmationFailed" for a property read back as value (image: the 32-bit
    // number its registers held, when it has one); the entry is removed.
    QString settle(const QVariantMap& record, const QVariant& value, const quint32* image);

    // Whether value, written to a property of this descriptor, reads back as read: compared in the
    // encoded form where the letter has one, as text for text properties.
    static bool matches(const QString& meta, const QVariant& expected, const QVariant& read,
                        const quint32* image);

private:
    QVariantMap findProperty(const QString& name) const;
    QString actualName(const QString& name) const;
    QString expectedKey(const QString& name) const;

    const QVariantList& m_properties;
    QVariantMap m_expected;
    QStringList m_namedByHandlers;
};
