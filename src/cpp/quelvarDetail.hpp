// SPDX-License-Identifier: Apache-2.0
/*
 * quelvarDetail.hpp: what the clients and the queue of the C++ layer share to cross the C
 * interface: the error record, taking over what the C layer returns (released inside the call)
 * and lending messages and argument vectors to it. Not an interface of its own.
 */
#ifndef QUELVAR_CPP_QUELVARDETAIL_HPP
#define QUELVAR_CPP_QUELVARDETAIL_HPP

#include "quelvarTypes.hpp"
#include "util/queue/QueueInterface.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace quelvar {

namespace detail {

struct FreeText {
    void operator()(char *p) const noexcept { quelvarFree(p); }
};
struct FreeQosArr {
    void operator()(QosArr *p) const noexcept { freeQosArr(p); }
};
struct FreeMsgUnitArr {
    void operator()(MsgUnitArr *p) const noexcept { freeMsgUnitArr(p); }
};
struct FreeReturnQos {
    void operator()(ReturnQos *p) const noexcept { freeQuelvarReturnQos(p); }
};
struct FreeReturnQosArr {
    void operator()(ReturnQosArr *p) const noexcept { freeQuelvarReturnQosArr(p); }
};
struct FreeQueueEntryArr {
    void operator()(QueueEntryArr *p) const noexcept { freeQueueEntryArr(p); }
};

/* An exception record ready for a call (the C layer clears it again). */
struct Record {
    Record() noexcept {
        ex.remote = 0;
        ex.errorCode[0] = '\0';
        ex.message[0] = '\0';
    }
    bool failed() const noexcept { return ex.errorCode[0] != '\0'; }
    void throwIfFailed() const {
        if (failed()) throw Error(ex.errorCode, ex.message, ex.remote != 0);
    }
    QuelvarException ex;
};

inline void setRecord(QuelvarException *ex, const char *code, const char *message) noexcept {
    if (ex == nullptr) return;
    ex->remote = 0;
    strncpy0(ex->errorCode, code, sizeof(ex->errorCode));
    strncpy0(ex->message, message, sizeof(ex->message));
}

/* A text that reaches the C layer as a terminated string must not hold a zero byte. */
inline const char *cText(const std::string &s, const char *what) {
    if (s.find('\0') != std::string::npos)
        throw Error(errc::illegalArgumentLc, std::string("The ") + what + " contains a zero byte");
    return s.c_str();
}

inline std::string takeText(char *p) {
    std::unique_ptr<char, FreeText> owned(p);
    return owned ? std::string(owned.get()) : std::string();
}

inline std::vector<std::string> takeQosArr(QosArr *p) {
    std::unique_ptr<QosArr, FreeQosArr> owned(p);
    std::vector<std::string> out;
    if (!owned) return out;
    out.reserve(owned->len);
    for (size_t i = 0; i < owned->len; ++i)
        out.emplace_back(owned->qosArr[i] != nullptr ? owned->qosArr[i] : "");
    return out;
}

inline std::string takeReturnQos(ReturnQos *p) {
    std::unique_ptr<ReturnQos, FreeReturnQos> owned(p);
    return owned && owned->returnQos != nullptr ? std::string(owned->returnQos) : std::string();
}

inline std::vector<std::string> takeReturnQosArr(ReturnQosArr *p) {
    std::unique_ptr<ReturnQosArr, FreeReturnQosArr> owned(p);
    std::vector<std::string> out;
    if (!owned) return out;
    out.reserve(owned->len);
    for (uint32_t i = 0; i < owned->len; ++i) {
        const char *q = owned->returnQosArr[i].returnQos;
        out.emplace_back(q != nullptr ? q : "");
    }
    return out;
}

inline std::vector<Message> takeMessages(MsgUnitArr *p) {
    std::unique_ptr<MsgUnitArr, FreeMsgUnitArr> owned(p);
    std::vector<Message> out;
    if (!owned) return out;
    out.reserve(owned->len);
    for (size_t i = 0; i < owned->len; ++i) {
        const MsgUnit &u = owned->msgUnitArr[i];
        out.push_back(Message{u.key != nullptr ? u.key : "",
                              u.content != nullptr ? std::string(u.content, u.contentLen) : std::string(),
                              u.qos != nullptr ? u.qos : ""});
    }
    return out;
}

/* A MsgUnit that borrows the texts of msg. */
inline MsgUnit borrowUnit(const Message &msg) {
    MsgUnit u;
    u.key = cText(msg.key, "key");
    u.contentLen = msg.content.size();
    u.content = msg.content.data();
    u.qos = cText(msg.qos, "QoS");
    u.responseQos = nullptr;
    return u;
}

/* A MsgUnitArr that borrows the texts of count messages at msgs. */
struct BorrowedUnits {
    BorrowedUnits(const Message *msgs, size_t count, bool oneway) {
        units.reserve(count);
        for (size_t i = 0; i < count; ++i) units.push_back(borrowUnit(msgs[i]));
        arr.isOneway = oneway;
        arr.secretSessionId[0] = '\0';
        arr.len = units.size();
        arr.msgUnitArr = units.empty() ? nullptr : units.data();
    }
    BorrowedUnits(const BorrowedUnits &) = delete;
    BorrowedUnits &operator=(const BorrowedUnits &) = delete;
    std::vector<MsgUnit> units;
    MsgUnitArr arr;
};

/* The argument vector of one C object; never changed while the object lives. */
class ArgVector {
  public:
    explicit ArgVector(const Settings &settings) {
        texts_.reserve(settings.arguments().size() + 1);
        texts_.push_back(settings.program());
        for (const std::string &a : settings.arguments()) texts_.push_back(a);
        ptrs_.reserve(texts_.size() + 1);
        for (const std::string &t : texts_) ptrs_.push_back(t.c_str());
        ptrs_.push_back(nullptr);
    }
    ArgVector(const ArgVector &) = delete;
    ArgVector &operator=(const ArgVector &) = delete;
    int argc() const noexcept { return static_cast<int>(texts_.size()); }
    const char **argv() noexcept { return ptrs_.data(); }

  private:
    std::vector<std::string> texts_;
    std::vector<const char *> ptrs_;
};

}  // namespace detail

}  // namespace quelvar

#endif /* QUELVAR_CPP_QUELVARDETAIL_HPP */
