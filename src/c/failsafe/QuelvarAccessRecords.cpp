// SPDX-License-Identifier: Apache-2.0
/*
 * QuelvarAccessRecords.cpp: the typed key and QoS records of the fail-safe client and their
 * create and free functions. Every text in a record is a heap text owned by the record.
 */
#include "QuelvarAccess.h"

#include <cstdint>
#include <cstdlib>

namespace {

// The answers carry no state the client could judge; every record counts as OK.
bool quelvarIsStateOk(ReturnQos *returnQos) {
    (void)returnQos;
    return true;
}

}  // namespace

extern "C" {

// The text is copied, so the caller keeps keyP. A null keyP gives a record with a null key; a null
// result means that memory ran out.
Key *createQuelvarKey(const char *keyP) {
    Key *k = static_cast<Key *>(calloc(1, sizeof(Key)));
    if (k == nullptr) return nullptr;
    if (keyP != nullptr) {
        k->key = strcpyAlloc(keyP);
        if (k->key == nullptr) {
            free(k);
            return nullptr;
        }
    }
    return k;
}

Qos *createQuelvarQos(const char *qosP) {
    Qos *q = static_cast<Qos *>(calloc(1, sizeof(Qos)));
    if (q == nullptr) return nullptr;
    // Even the default is copied to the heap, because freeQuelvarQos() passes the text to free().
    q->qos = strcpyAlloc(qosP != nullptr ? qosP : "<qos/>");
    if (q->qos == nullptr) {
        free(q);
        return nullptr;
    }
    return q;
}

// Owns qosXml from the call on, also on failure, so the caller must not free it. A null text gives
// a zeroed record, whose isOk pointer is null too.
ReturnQos *createQuelvarReturnQos(const char *qosXml) {
    char *text = const_cast<char *>(qosXml);  // taken over
    ReturnQos *r = static_cast<ReturnQos *>(calloc(1, sizeof(ReturnQos)));
    if (r == nullptr) {
        free(text);
        return nullptr;
    }
    if (text != nullptr) {
        r->returnQos = text;
        r->isOk = quelvarIsStateOk;
    }
    return r;
}

// Consumes qosArr on every path. Without entries the result is a zeroed record, not null.
ReturnQosArr *createQuelvarReturnQosArr(QosArr *qosArr) {
    ReturnQosArr *r = static_cast<ReturnQosArr *>(calloc(1, sizeof(ReturnQosArr)));
    if (r == nullptr || qosArr == nullptr || qosArr->len == 0 || qosArr->qosArr == nullptr) {
        freeQosArr(qosArr);
        return r;
    }
    // The record's len has 32 bits: 4294967297 entries would be cut to 1 by the cast below.
    if (qosArr->len > UINT32_MAX) {
        freeQosArr(qosArr);
        free(r);
        return nullptr;
    }
    r->returnQosArr = static_cast<ReturnQos *>(calloc(qosArr->len, sizeof(ReturnQos)));
    if (r->returnQosArr == nullptr) {
        freeQosArr(qosArr);
        free(r);
        return nullptr;
    }
    // Set before the texts are copied, so that freeQuelvarReturnQosArr() can clean up a
    // half-filled array. If the second of three copies fails, it frees the first text and two null
    // pointers, which free() ignores.
    r->len = static_cast<uint32_t>(qosArr->len);
    for (size_t i = 0; i < qosArr->len; i++) {
        ReturnQos &e = r->returnQosArr[i];
        e.isOk = quelvarIsStateOk;
        if (qosArr->qosArr[i] != nullptr) {
            e.returnQos = strcpyAlloc(qosArr->qosArr[i]);
            if (e.returnQos == nullptr) {
                freeQosArr(qosArr);
                freeQuelvarReturnQosArr(r);
                return nullptr;
            }
        }
    }
    freeQosArr(qosArr);
    return r;
}

void freeQuelvarKey(Key *key) {
    if (key == nullptr) return;
    free(key->key);
    free(key);
}

void freeQuelvarQos(Qos *qos) {
    if (qos == nullptr) return;
    free(qos->qos);
    free(qos);
}

void freeQuelvarReturnQos(ReturnQos *returnQos) {
    if (returnQos == nullptr) return;
    free(returnQos->returnQos);
    free(returnQos);
}

void freeQuelvarReturnQosArr(ReturnQosArr *returnQosArr) {
    if (returnQosArr == nullptr) return;
    if (returnQosArr->returnQosArr != nullptr) {
        // The entries lie in one block, so only their texts are freed one by one.
        for (uint32_t i = 0; i < returnQosArr->len; i++) free(returnQosArr->returnQosArr[i].returnQos);
        free(returnQosArr->returnQosArr);
    }
    free(returnQosArr);
}

}  // extern "C"
