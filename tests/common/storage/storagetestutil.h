#pragma once

#include <QByteArray>

// Values of the durability scenarios: value i names i, so a read-back shows which write it came from.
inline QByteArray durabilityValue(int i)
{
    const int size = 500 + (i * 7919) % 20000;
    QByteArray value = QByteArray::number(i) + ':';
    value += QByteArray(size, char('a' + i % 26));
    return value;
}

inline int durabilityIndex(const QByteArray& value)
{
    bool ok = false;
    const int i = value.left(value.indexOf(':')).toInt(&ok);
    return ok && value == durabilityValue(i) ? i : -1;
}
