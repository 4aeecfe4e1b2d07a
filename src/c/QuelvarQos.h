/* SPDX-License-Identifier: Apache-2.0 */
/**
 * @file QuelvarQos.h
 * @brief keys and QoS texts built for the caller, with every text escaped.
 *
 * Every call of the library takes its key and QoS as XML texts. Written by hand, a name or a
 * password that holds `<`, `&`, a quote or `]]>` breaks the request or changes what it says; these
 * functions write the same texts the broker already reads, with the caller's values escaped
 * (`&` `<` `>` `"` `'`, carriage return and the zero byte become entities, see quelvarEscapeXml in
 * util/XmlUtil.h; other bytes, UTF-8 included, stay as they are).
 *
 * The texts, for callers who write them themselves (VALUE, USER, PASSWORD and NAME escaped):
 * @verbatim
   key of one topic (quelvarKeyOid):
       <key oid='VALUE'/>
   login (quelvarLoginQos):
       <qos><securityService type='htpasswd' version='1.0'><user>USER</user>
            <passwd>PASSWORD</passwd></securityService></qos>      (on one line)
   subscribe without the topic's current message:
       <qos><initialUpdate>false</initialUpdate></qos>
   subscribe with updates that want no answer:
       <qos><updateOneway>true</updateOneway></qos>
   a client property, inside the <qos> of any call:
       <clientProperty name='NAME'>VALUE</clientProperty>
   @endverbatim
 * The C++ layer (quelvar::Key, quelvar::ConnectQos, quelvar::SubscribeQos, ...) and the Python
 * keyword arguments build these texts.
 *
 * Ownership: each function returns heap memory from malloc, owned by the caller and released with
 * quelvarFree (util/msgUtil.h).
 *
 * NULL: a NULL argument gives NULL, and so does running out of memory; nothing else fails.
 *
 * Threads: no state is kept; every function may be called from any thread.
 */
#ifndef QUELVAR_QUELVARQOS_H
#define QUELVAR_QUELVARQOS_H

#include "util/basicDefs.h"

QUELVAR_EXTERN_C_BEGIN

/** The text escaped for XML element content and attribute values (either quote).
 * @param text a terminated text
 * @return heap text, released with quelvarFree; NULL for a NULL text or when memory runs out */
QUELVAR_API char *quelvarXmlEscape(const char *text);

/** The key of one topic, `<key oid='OID'/>`, with the oid escaped.
 * @param oid the topic's name
 * @return heap text, released with quelvarFree; NULL for a NULL oid or when memory runs out */
QUELVAR_API char *quelvarKeyOid(const char *oid);

/** The connect QoS that logs in with a user name and password (the htpasswd security service),
 * both escaped.
 * @param user the login name
 * @param password the password
 * @return heap text, released with quelvarFree; NULL when either is NULL or memory runs out */
QUELVAR_API char *quelvarLoginQos(const char *user, const char *password);

QUELVAR_EXTERN_C_END

#endif /* QUELVAR_QUELVARQOS_H */
