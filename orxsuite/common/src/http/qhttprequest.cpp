#include "http/qhttprequest.h"

QHttpRequest::QHttpRequest(QObject* parent)
    : QObject(parent)
{}
