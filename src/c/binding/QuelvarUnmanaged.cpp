// SPDX-License-Identifier: Apache-2.0
// The full client as flat exported functions for foreign-function callers: every result is a heap
// copy the caller releases with quelvarFree, every error a pair of heap texts, and updates reach
// the caller through one plain callback per message.
//
// The foreign update callback lives in the client object's userFp member. It is written by the
// application thread (initialize, connect) while update threads may be reading it, so both sides
// use atomic builtins on that member.
//
// The binding's own state (BindingState) hangs off the client object's userObject member, which
// the full client leaves to the layer above it. It is made with the object and released after the
// object's free has returned, like the copied argument vector; by then the full client calls
// neither the update function nor the logging function any more.

#include "QuelvarUnmanaged.h"

#include "binding/FlatException.h"

#include "QuelvarAccessUnparsed.h"
#include "engine/Diagnostics.h"
#include "util/helper.h"
#include "util/msgUtil.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <climits>
#include <cstring>
#include <new>
#include <string>

namespace {

constexpr const char *kGetResponseQos = "<qos/>";
constexpr const char *kPrintUpdatesKey = "dispatch/callback/unmanaged/printUpdates";

struct BindingState {
    // Read once when the object is made; constant afterwards.
    bool printUpdates = true;
    // Written by quelvarUnmanagedSetLogging only before initialize (no thread logs through the
    // object yet), read by the logging threads afterwards: the initialize in between orders them.
    QuelvarUnmanagedLogTarget logTarget{nullptr, nullptr};
};

BindingState *stateOf(QuelvarAccessUnparsed *xa) {
    return static_cast<BindingState *>(xa->userObject);
}

using qvengine::setError;

bool failed(const QuelvarException &exception) {
    return exception.errorCode[0] != '\0';
}

using qvbinding::convertException;

// The foreign done function and its pointer, carried through publishAsync; released by the one
// call of flatDone.
struct FlatDone {
    QuelvarUnmanagedPublishDoneFp done;
    void *userData;
};

void flatDone(void *userData, const char *returnQos, const QuelvarException *exception) {
    FlatDone *d = static_cast<FlatDone *>(userData);
    if (exception != nullptr)
        d->done(d->userData, nullptr, exception->errorCode, exception->message);
    else
        d->done(d->userData, returnQos, nullptr, nullptr);
    delete d;
}

// Runs one flat call: checks the records, gives body a cleared internal record, keeps every C++
// exception inside and converts the outcome. body returns the call's result.
template <typename R, typename Body>
R flatCall(QuelvarAccessUnparsed *xa, const char *methodName, QuelvarUnmanagedException *exception,
           R failedResult, Body &&body) {
    if (exception == nullptr) {
        std::printf("[%s:%d] Please provide a valid exception pointer to %s()\n", __FILE__, __LINE__,
                    methodName);
        return failedResult;
    }
    QuelvarException local;
    initializeQuelvarException(&local);
    R result = failedResult;
    if (xa == nullptr) {
        setError(&local, QUELVAR_ERR_ILLEGAL_ARGUMENT,
                 "[%.100s:%d] Please provide a valid QuelvarAccessUnparsed pointer to %.30s()", __FILE__,
                 __LINE__, methodName);
    } else {
        try {
            result = body(&local);
        } catch (const std::bad_alloc &) {
            setError(&local, QUELVAR_ERR_OUT_OF_MEMORY, "[%.100s:%d] Out of memory in %s()", __FILE__,
                     __LINE__, methodName);
        } catch (...) {
            setError(&local, QUELVAR_ERR_INTERNAL, "[%.100s:%d] Unexpected failure in %s()", __FILE__,
                     __LINE__, methodName);
        }
    }
    convertException(local, exception);
    return result;
}

void setOutOfMemory(QuelvarException *exception, const char *methodName) {
    setError(exception, QUELVAR_ERR_OUT_OF_MEMORY,
             "[%.100s:%d] Out of memory while copying the result of %s()", __FILE__, __LINE__, methodName);
}

bool checkOutParams(const void *pSize, const void *ppStruct, const char *methodName,
                    QuelvarException *exception) {
    if (pSize != nullptr && ppStruct != nullptr) return true;
    setError(exception, QUELVAR_ERR_ILLEGAL_ARGUMENT_LC,
             "[%.100s:%d] Please provide valid arguments 'pSize' and 'ppStruct' to %s()", __FILE__, __LINE__,
             methodName);
    return false;
}

// Heap copy of a text that may be NULL (then NULL); false only when memory ran out.
bool copyText(const char *text, char **out) {
    *out = nullptr;
    if (text == nullptr) return true;
    *out = strcpyAlloc(text);
    return *out != nullptr;
}

// A zero-terminated heap copy of len bytes (content may be NULL when len is 0).
char *copyBytes(const char *content, size_t len) {
    char *copy = static_cast<char *>(std::malloc(len + 1));
    if (copy == nullptr) return nullptr;
    if (len > 0 && content != nullptr) std::memcpy(copy, content, len);
    copy[len] = '\0';
    return copy;
}

// Turns a QosArr result into the flat array, releases the QosArr and writes the out-parameters.
void deliverQosArr(QosArr *arr, const char *methodName, QuelvarException *exception, uint32_t *pSize,
                   QuelvarUnmanagedStringArr **ppStruct) {
    if (failed(*exception)) {
        freeQosArr(arr);
        return;
    }
    if (arr == nullptr) return;
    QuelvarUnmanagedStringArr *flat = nullptr;
    bool ok = true;
    if (arr->len > 0) {
        flat = static_cast<QuelvarUnmanagedStringArr *>(
            std::calloc(arr->len, sizeof(QuelvarUnmanagedStringArr)));
        ok = flat != nullptr;
        for (size_t i = 0; ok && i < arr->len; ++i) ok = copyText(arr->qosArr[i], &flat[i].str);
        if (!ok && flat != nullptr) {
            for (size_t i = 0; i < arr->len; ++i) std::free(flat[i].str);
            std::free(flat);
        }
    }
    if (ok) {
        *pSize = static_cast<uint32_t>(arr->len);
        *ppStruct = flat;
    } else {
        setOutOfMemory(exception, methodName);
    }
    freeQosArr(arr);
}

void freeFlatUnits(MsgUnit *units, size_t len) {
    for (size_t i = 0; i < len; ++i) freeMsgUnitData(&units[i]);
    std::free(units);
}

// Turns a get result into one block of units with heap copies of their own, releases the result
// and writes the out-parameters.
void deliverMsgUnitArr(MsgUnitArr *arr, QuelvarException *exception, uint32_t *pSize, MsgUnit **ppStruct) {
    if (failed(*exception) || arr == nullptr) {
        freeMsgUnitArr(arr);
        return;
    }
    MsgUnit *flat = nullptr;
    bool ok = true;
    if (arr->len > 0) {
        flat = static_cast<MsgUnit *>(std::calloc(arr->len, sizeof(MsgUnit)));
        ok = flat != nullptr;
        for (size_t i = 0; ok && i < arr->len; ++i) {
            const MsgUnit &src = arr->msgUnitArr[i];
            MsgUnit &dst = flat[i];
            char *key = nullptr;
            char *qos = nullptr;
            char *content = copyBytes(src.content, src.contentLen);
            ok = content != nullptr && copyText(src.key, &key) && copyText(src.qos, &qos);
            dst.key = key;
            dst.qos = qos;
            dst.content = content;
            dst.contentLen = src.contentLen;
            dst.responseQos = ok ? strcpyAlloc(kGetResponseQos) : nullptr;
            ok = ok && dst.responseQos != nullptr;
        }
        if (!ok && flat != nullptr) freeFlatUnits(flat, arr->len);
    }
    if (ok) {
        *pSize = static_cast<uint32_t>(arr->len);
        *ppStruct = flat;
    } else {
        setOutOfMemory(exception, "get");
    }
    freeMsgUnitArr(arr);
}

QuelvarUnmanagedUpdateFp loadUpdateFp(QuelvarAccessUnparsed *xa) {
    return reinterpret_cast<QuelvarUnmanagedUpdateFp>(__atomic_load_n(&xa->userFp, __ATOMIC_SEQ_CST));
}

void storeUpdateFp(QuelvarAccessUnparsed *xa, QuelvarUnmanagedUpdateFp update) {
    __atomic_store_n(&xa->userFp, reinterpret_cast<QuelvarAccessGenericFp>(update), __ATOMIC_SEQ_CST);
}

// Copies the error the foreign callback reported into the update's record. The callback's texts
// are read here, right after it returned, and never again.
void takeForeignError(const QuelvarUnmanagedException &foreign, QuelvarException *exception) {
    strncpy0(exception->errorCode, foreign.errorCode, sizeof(exception->errorCode));
    strncpy0(exception->message, foreign.message != nullptr ? foreign.message : "",
             sizeof(exception->message));
    exception->remote = foreign.remote != 0 ? 1 : 0;
}

// The client object's update function: hands every message to the foreign callback and keeps
// what it returns as that message's return QoS. userData is the client object.
bool interceptUpdate(MsgUnitArr *msgUnitArr, void *userData, QuelvarException *exception) {
    QuelvarAccessUnparsed *xa = static_cast<QuelvarAccessUnparsed *>(userData);
    QuelvarUnmanagedUpdateFp update = xa != nullptr ? loadUpdateFp(xa) : nullptr;
    if (update == nullptr || msgUnitArr == nullptr) return false;

    const BindingState *state = stateOf(xa);
    const bool print = state == nullptr || state->printUpdates;
    bool anyError = false;
    for (size_t i = 0; i < msgUnitArr->len; ++i) {
        MsgUnit *unit = &msgUnitArr->msgUnitArr[i];
        QuelvarUnmanagedException foreign;
        std::memset(&foreign, 0, sizeof(foreign));
        char *sessionId = strcpyAlloc(msgUnitArr->secretSessionId);
        char *content = copyBytes(unit->content, unit->contentLen);
        const char *returned = nullptr;
        if (sessionId != nullptr && content != nullptr) {
            // Contents are at most one wire message (1000000000 bytes), so the size fits.
            returned = update(sessionId, unit->key, content, static_cast<int32_t>(unit->contentLen),
                              unit->qos, &foreign);
        } else if (exception != nullptr) {
            setError(exception, QUELVAR_ERR_OUT_OF_MEMORY,
                     "[%.100s:%d] Out of memory while copying update message %lu for the update callback",
                     __FILE__, __LINE__, static_cast<unsigned long>(i));
            anyError = true;
        }
        std::free(sessionId);
        std::free(content);

        if (foreign.errorCode != nullptr && foreign.errorCode[0] != '\0' && exception != nullptr) {
            takeForeignError(foreign, exception);
            anyError = true;
        }
        // A responseQos left by the automatic acknowledgement is replaced, not leaked.
        std::free(unit->responseQos);
        unit->responseQos = returned != nullptr ? strcpyAlloc(returned) : nullptr;
        if (print)
            std::printf("QuelvarUnmanaged: update() done with %s\n", returned != nullptr ? returned : "");
    }
    if (print) {
        std::printf("QuelvarUnmanaged: update() done\n");
        std::fflush(stdout);
    }
    return !anyError;
}

}  // namespace

extern "C" {

// Formats the line once and hands the finished text over, since a foreign runtime cannot read a
// va_list.
__attribute__((format(printf, 5, 6))) void quelvarUnmanagedForwardLogging(void *logUserP,
                                                                          QUELVAR_LOG_LEVEL currLevel,
                                                                          QUELVAR_LOG_LEVEL level,
                                                                          const char *location,
                                                                          const char *fmt, ...) {
    const auto *target = static_cast<const QuelvarUnmanagedLogTarget *>(logUserP);
    if (target == nullptr || target->log == nullptr || !doLog(currLevel, level)) return;
    try {
        va_list ap;
        va_start(ap, fmt);
        std::string text;
        try {
            text = qvengine::formatLineV(fmt != nullptr ? fmt : "", ap);
        } catch (...) {
            va_end(ap);
            throw;
        }
        va_end(ap);
        target->log(target->logUserP, static_cast<int32_t>(level), location != nullptr ? location : "",
                    text.c_str());
    } catch (...) {
        // A line that cannot be built is dropped; nothing crosses into the logging thread's caller.
    }
}

QuelvarAccessUnparsed *getQuelvarAccessUnparsedUnmanaged(int argc, const char **argv) {
    if (argc < 0 || argv == nullptr) argc = 0;
    char **copy = static_cast<char **>(std::calloc(static_cast<size_t>(argc) + 1, sizeof(char *)));
    if (copy == nullptr) return nullptr;
    for (int i = 0; i < argc; ++i) {
        if (!copyText(argv[i], &copy[i])) {
            freeArgv(copy, i);
            return nullptr;
        }
    }
    BindingState *state = new (std::nothrow) BindingState;
    QuelvarAccessUnparsed *xa = state != nullptr ? getQuelvarAccessUnparsed(argc, copy) : nullptr;
    if (xa == nullptr) {
        delete state;
        freeArgv(copy, argc);
        return nullptr;
    }
    state->printUpdates = xa->props->getBool(xa->props, kPrintUpdatesKey, true);
    xa->userObject = state;
    return xa;
}

void freeQuelvarAccessUnparsedUnmanaged(QuelvarAccessUnparsed *xa) {
    if (xa == nullptr) return;
    // The client object reads its settings (which point into the copy) until its shutdown has
    // finished, so the copy goes last.
    const int argc = xa->argc;
    char **copy = const_cast<char **>(xa->argv);
    BindingState *state = stateOf(xa);
    freeQuelvarAccessUnparsed(xa);
    delete state;
    freeArgv(copy, argc);
}

bool quelvarUnmanagedSetLogging(QuelvarAccessUnparsed *xa, QuelvarUnmanagedLogFp log, void *logUserP,
                                QuelvarUnmanagedException *exception) {
    return flatCall<bool>(xa, "setLogging", exception, false, [&](QuelvarException *local) {
        BindingState *state = stateOf(xa);
        if (state == nullptr || __atomic_load_n(&xa->isInitialized, __ATOMIC_SEQ_CST)) {
            setError(local, QUELVAR_ERR_ILLEGAL_ARGUMENT,
                     "[%.100s:%d] setLogging() is called before initialize() and connect(), on an object "
                     "made by getQuelvarAccessUnparsedUnmanaged()",
                     __FILE__, __LINE__);
            return false;
        }
        state->logTarget = QuelvarUnmanagedLogTarget{log, logUserP};
        xa->log = log != nullptr ? quelvarUnmanagedForwardLogging : quelvarDefaultLogging;
        xa->logUserP = log != nullptr ? &state->logTarget : nullptr;
        return true;
    });
}

bool quelvarUnmanagedInitialize(QuelvarAccessUnparsed *xa, QuelvarUnmanagedUpdateFp update,
                                QuelvarUnmanagedException *exception) {
    return flatCall<bool>(xa, "initialize", exception, false, [&](QuelvarException *local) {
        storeUpdateFp(xa, update);
        return xa->initialize(xa, interceptUpdate, local);
    });
}

char *quelvarUnmanagedConnect(QuelvarAccessUnparsed *xa, const char *qos, QuelvarUnmanagedUpdateFp update,
                              QuelvarUnmanagedException *exception) {
    return flatCall<char *>(xa, "connect", exception, nullptr, [&](QuelvarException *local) {
        if (update != nullptr) storeUpdateFp(xa, update);
        return xa->connect(xa, qos, interceptUpdate, local);
    });
}

bool quelvarUnmanagedDisconnect(QuelvarAccessUnparsed *xa, const char *qos,
                                QuelvarUnmanagedException *exception) {
    return flatCall<bool>(xa, "disconnect", exception, false,
                          [&](QuelvarException *local) { return xa->disconnect(xa, qos, local); });
}

char *quelvarUnmanagedPublish(QuelvarAccessUnparsed *xa, MsgUnit *msgUnit,
                              QuelvarUnmanagedException *exception) {
    return flatCall<char *>(xa, "publish", exception, nullptr,
                            [&](QuelvarException *local) { return xa->publish(xa, msgUnit, local); });
}

QosArr *quelvarUnmanagedPublishArr(QuelvarAccessUnparsed *xa, MsgUnitArr *msgUnitArr,
                                   QuelvarUnmanagedException *exception) {
    return flatCall<QosArr *>(xa, "publishArr", exception, nullptr, [&](QuelvarException *local) {
        QosArr *arr = xa->publishArr(xa, msgUnitArr, local);
        if (failed(*local)) {
            freeQosArr(arr);
            return static_cast<QosArr *>(nullptr);
        }
        return arr;
    });
}

bool quelvarUnmanagedPublishAsync(QuelvarAccessUnparsed *xa, MsgUnit *msgUnit,
                                  QuelvarUnmanagedPublishDoneFp done, void *doneUserData,
                                  QuelvarUnmanagedException *exception) {
    return flatCall<bool>(xa, "publishAsync", exception, false, [&](QuelvarException *local) {
        FlatDone *d = nullptr;
        if (done != nullptr) d = new FlatDone{done, doneUserData};
        const bool accepted = xa->publishAsync(xa, msgUnit, d != nullptr ? flatDone : nullptr, d, local);
        if (!accepted) delete d;  // not taken over: flatDone never runs
        return accepted;
    });
}

bool quelvarUnmanagedFlush(QuelvarAccessUnparsed *xa, int64_t timeoutMillis,
                           QuelvarUnmanagedException *exception) {
    return flatCall<bool>(xa, "flush", exception, false, [&](QuelvarException *local) {
        const long millis = timeoutMillis > LONG_MAX ? LONG_MAX : static_cast<long>(timeoutMillis);
        return xa->flush(xa, millis, local);
    });
}

void quelvarUnmanagedPublishOneway(QuelvarAccessUnparsed *xa, MsgUnit *msgUnitArr, int length,
                                   QuelvarUnmanagedException *exception) {
    flatCall<bool>(xa, "publishOneway", exception, false, [&](QuelvarException *local) {
        if (length < 0 || (msgUnitArr == nullptr && length > 0)) {
            setError(local, QUELVAR_ERR_ILLEGAL_ARGUMENT_LC,
                     "[%.100s:%d] Please provide valid arguments 'msgUnitArr' and 'length' (%d) to "
                     "publishOneway()",
                     __FILE__, __LINE__, length);
            return false;
        }
        MsgUnitArr arr;
        std::memset(&arr, 0, sizeof(arr));
        arr.isOneway = true;
        arr.len = static_cast<size_t>(length);
        arr.msgUnitArr = msgUnitArr;
        xa->publishOneway(xa, &arr, local);
        return true;
    });
}

char *quelvarUnmanagedSubscribe(QuelvarAccessUnparsed *xa, const char *key, const char *qos,
                                QuelvarUnmanagedException *exception) {
    return flatCall<char *>(xa, "subscribe", exception, nullptr,
                            [&](QuelvarException *local) { return xa->subscribe(xa, key, qos, local); });
}

void quelvarUnmanagedUnSubscribe(QuelvarAccessUnparsed *xa, const char *key, const char *qos,
                                 QuelvarUnmanagedException *exception, uint32_t *pSize,
                                 QuelvarUnmanagedStringArr **ppStruct) {
    flatCall<bool>(xa, "unSubscribe", exception, false, [&](QuelvarException *local) {
        if (!checkOutParams(pSize, ppStruct, "unSubscribe", local)) return false;
        QosArr *arr = xa->unSubscribe(xa, key, qos, local);
        deliverQosArr(arr, "unSubscribe", local, pSize, ppStruct);
        return true;
    });
}

void quelvarUnmanagedErase(QuelvarAccessUnparsed *xa, const char *key, const char *qos,
                           QuelvarUnmanagedException *exception, uint32_t *pSize,
                           QuelvarUnmanagedStringArr **ppStruct) {
    flatCall<bool>(xa, "erase", exception, false, [&](QuelvarException *local) {
        if (!checkOutParams(pSize, ppStruct, "erase", local)) return false;
        QosArr *arr = xa->erase(xa, key, qos, local);
        deliverQosArr(arr, "erase", local, pSize, ppStruct);
        return true;
    });
}

void quelvarUnmanagedGet(QuelvarAccessUnparsed *xa, const char *key, const char *qos,
                         QuelvarUnmanagedException *exception, uint32_t *pSize, MsgUnit **ppStruct) {
    flatCall<bool>(xa, "get", exception, false, [&](QuelvarException *local) {
        if (!checkOutParams(pSize, ppStruct, "get", local)) return false;
        MsgUnitArr *arr = xa->get(xa, key, qos, local);
        deliverMsgUnitArr(arr, local, pSize, ppStruct);
        return true;
    });
}

char *quelvarUnmanagedPing(QuelvarAccessUnparsed *xa, const char *qos, QuelvarUnmanagedException *exception) {
    return flatCall<char *>(xa, "ping", exception, nullptr,
                            [&](QuelvarException *local) { return xa->ping(xa, qos, local); });
}

char *quelvarUnmanagedStatistics(QuelvarAccessUnparsed *xa, QuelvarUnmanagedException *exception) {
    return flatCall<char *>(xa, "statistics", exception, nullptr,
                            [&](QuelvarException *local) { return xa->statistics(xa, local); });
}

bool quelvarUnmanagedIsConnected(QuelvarAccessUnparsed *xa) {
    return xa != nullptr && xa->isConnected(xa);
}

char *quelvarUnmanagedUsage(void) {
    char *usage = static_cast<char *>(std::malloc(QUELVAR_UNMANAGED_USAGE_LEN));
    if (usage == nullptr) return nullptr;
    usage[0] = '\0';
    return quelvarAccessUnparsedUsage(usage);
}

}  // extern "C"
