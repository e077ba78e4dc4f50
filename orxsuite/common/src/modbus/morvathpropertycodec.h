#pragma once

#include <QString>
#include <QVariant>

// Values of the maker's numeric properties: property N is the 32-bit number v held in registers
// 2N (low word) and 2N+1 (high word), read and written by the first letter of its descriptor.
class MorvathPropertyCodec
{
public:
    // The value of v for the descriptor's type letter; invalid for a letter without a numeric
    // decoding (text properties "s", unknown letters, an empty descriptor).
    static QVariant decode(const QString& meta, quint16 low, quint16 high);
    // The 32-bit number for a value written to a property of the descriptor's type letter.
    // Answers false, leaving v as it was, when the letter is not writable or the value does not
    // fit the letter as it stands (no truncation, rounding or wrap-around).
    static bool encode(const QString& meta, const QVariant& value, quint32* v);
};
