// SPDX-License-Identifier: Apache-2.0
// The one conversion of an internal error record into the flat binding's record, shared by the
// binding's modules. Internal to the library (not installed).
#ifndef QUELVAR_BINDING_FLATEXCEPTION_H
#define QUELVAR_BINDING_FLATEXCEPTION_H

#include "QuelvarUnmanaged.h"
#include "util/helper.h"

#include <cstdlib>

namespace qvbinding {

// The earlier contents of the caller's record are the caller's: they are overwritten, never freed.
inline void convertException(const QuelvarException &in, QuelvarUnmanagedException *out) {
    out->remote = in.remote != 0 ? 1u : 0u;
    out->errorCode = strcpyAlloc(in.errorCode);
    out->message = strcpyAlloc(in.message);
    if (out->errorCode == nullptr || out->message == nullptr) {
        // Both NULL tells the caller that memory ran out, whatever the call itself did.
        std::free(out->errorCode);
        std::free(out->message);
        out->errorCode = nullptr;
        out->message = nullptr;
    }
}

}  // namespace qvbinding

#endif
