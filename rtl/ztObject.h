// ztObject: the root of the pack's class families that raise events or are assigned: the
// Sender of every event is a TztObject.
#pragma once

#include <functional>
#include <string>

class TztObject {
public:
    TztObject() = default;
    virtual ~TztObject() = default;
    TztObject(const TztObject&) = delete;
    TztObject& operator=(const TztObject&) = delete;

    /// The dynamic class name, as the class is spelt in code (TztFtp).
    std::string ClassName() const;
};

/// An event that only says who raised it.
using TztNotifyEvent = std::function<void(TztObject* ASender)>;
