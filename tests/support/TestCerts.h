// SPDX-License-Identifier: Apache-2.0
// Certificates for the TLS tests, made at run time with the OpenSSL API (EC P-256 keys) and
// written as PEM files into a fresh temporary directory, removed when the program ends:
//   ca / caKey           a CA that signs the certificates below
//   server / serverKey   for localhost and 127.0.0.1, valid now
//   client / clientKey   a client certificate (CN=quelvar-test-client) for mutual authentication
//   expired / expiredKey for localhost and 127.0.0.1, expired yesterday
//   otherName / otherNameKey  valid, but for other.example only
//   untrusted / untrustedKey  for localhost and 127.0.0.1, signed by a second CA nobody trusts
// testCerts() makes them once per program; it fails the calling test if OpenSSL cannot.
#ifndef QUELVAR_TESTS_SUPPORT_TESTCERTS_H
#define QUELVAR_TESTS_SUPPORT_TESTCERTS_H

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

namespace testcerts {

struct Files {
    std::string dir;
    std::string ca, caKey;
    std::string server, serverKey;
    std::string client, clientKey;
    std::string expired, expiredKey;
    std::string otherName, otherNameKey;
    std::string untrusted, untrustedKey;
};

namespace detail {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

inline void check(bool ok, const char *what) {
    if (!ok) throw std::runtime_error(std::string("test certificates: ") + what + " failed");
}

inline Key newKey() {
    Key key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    check(key != nullptr, "EC key generation");
    return key;
}

inline void addExtension(X509 *cert, X509 *issuer, int nid, const char *value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    check(ext != nullptr, "certificate extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// A certificate for `key`, signed by issuer/issuerKey (itself when issuer is null), valid from
// `fromDays` to `toDays` days from now.
inline Cert makeCert(EVP_PKEY *key, const char *commonName, X509 *issuer, EVP_PKEY *issuerKey, bool isCa,
                     const char *subjectAltName, long fromDays, long toDays, long serial) {
    Cert cert(X509_new(), X509_free);
    check(cert != nullptr, "X509_new");
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), fromDays * 86400L);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), toDays * 86400L);
    X509_set_pubkey(cert.get(), key);
    X509_NAME *name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>("quelvar tests"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(commonName),
                               -1, -1, 0);
    X509 *signer = issuer != nullptr ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    if (isCa) {
        addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
        addExtension(cert.get(), signer, NID_ext_key_usage, subjectAltName ? "serverAuth" : "clientAuth");
        if (subjectAltName) addExtension(cert.get(), signer, NID_subject_alt_name, subjectAltName);
    }
    addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
    check(X509_sign(cert.get(), issuerKey != nullptr ? issuerKey : key, EVP_sha256()) > 0, "X509_sign");
    return cert;
}

inline void writePem(const std::string &path, X509 *cert, EVP_PKEY *key) {
    std::unique_ptr<FILE, decltype(&std::fclose)> f(std::fopen(path.c_str(), "w"), std::fclose);
    check(f != nullptr, "opening a PEM file");
    if (cert) check(PEM_write_X509(f.get(), cert) == 1, "PEM_write_X509");
    if (key) check(PEM_write_PrivateKey(f.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "PEM key");
}

struct Dir {
    std::string path;
    ~Dir() {
        std::error_code ec;
        if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
};

inline Files make(Dir &dir) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quelvar-certs-XXXXXX").string();
    check(mkdtemp(&tmpl[0]) != nullptr, "mkdtemp");
    dir.path = tmpl;
    Files f;
    f.dir = tmpl;
    auto path = [&](const char *name) { return tmpl + "/" + name; };
    const char *localNames = "DNS:localhost,IP:127.0.0.1";

    Key caKey = newKey();
    Cert ca = makeCert(caKey.get(), "quelvar test CA", nullptr, nullptr, true, nullptr, -1, 30, 1);
    Key otherCaKey = newKey();
    Cert otherCa =
        makeCert(otherCaKey.get(), "untrusted test CA", nullptr, nullptr, true, nullptr, -1, 30, 2);
    struct Leaf {
        std::string *cert, *key;
        const char *file, *cn, *san;
        X509 *issuer;
        EVP_PKEY *issuerKey;
        long from, to;
    } leaves[] = {
        {&f.server, &f.serverKey, "server", "localhost", localNames, ca.get(), caKey.get(), -1, 30},
        {&f.client, &f.clientKey, "client", "quelvar-test-client", nullptr, ca.get(), caKey.get(), -1, 30},
        {&f.expired, &f.expiredKey, "expired", "localhost", localNames, ca.get(), caKey.get(), -3, -1},
        {&f.otherName, &f.otherNameKey, "othername", "other.example", "DNS:other.example", ca.get(),
         caKey.get(), -1, 30},
        {&f.untrusted, &f.untrustedKey, "untrusted", "localhost", localNames, otherCa.get(), otherCaKey.get(),
         -1, 30},
    };
    f.ca = path("ca.pem");
    f.caKey = path("ca.key");
    writePem(f.ca, ca.get(), nullptr);
    writePem(f.caKey, nullptr, caKey.get());
    long serial = 10;
    for (const Leaf &l : leaves) {
        Key key = newKey();
        Cert cert = makeCert(key.get(), l.cn, l.issuer, l.issuerKey, false, l.san, l.from, l.to, ++serial);
        *l.cert = path(l.file) + ".pem";
        *l.key = path(l.file) + ".key";
        writePem(*l.cert, cert.get(), nullptr);
        writePem(*l.key, nullptr, key.get());
    }
    return f;
}

}  // namespace detail

// The certificate files, made on first use.
inline const Files &testCerts() {
    static detail::Dir dir;
    static const Files files = detail::make(dir);
    return files;
}

}  // namespace testcerts

#endif
