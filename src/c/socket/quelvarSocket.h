// SPDX-License-Identifier: Apache-2.0
/**
 * @file quelvarSocket.h
 * @brief the SOCKET wire format of the Quelvar broker protocol and the lowest socket
 * layer (exact-length reads and writes, and the function holders through which every socket read
 * and write of a connection or callback server passes).
 *
 * Raw message: a 10 byte right-aligned decimal total length, checksum flag, compression flag, type
 * ('I', 'R', 'E'), two reserved bytes, version '1', then request id, method name, secret session
 * id and payload length as zero-terminated texts, then the payload. Payloads: a message unit is
 * qos 0x00 key 0x00 contentLen 0x00 content; an array is its units back to back; an exception is
 * the unit errorCode 0x00 message 0x00 "0" 0x00.
 *
 * Ownership: encoders return heap memory (malloc) owned by the caller: the char* of
 * encodeSocketMessage is released with free(), the data of a returned BlobHolder with free() or
 * freeBlobHolderContent(). parseSocketData puts the payload into socketDataHolder->blob, owned by
 * the caller (freeBlobHolderContent); parseMsgUnitArr and parseQosArr return records released with
 * freeMsgUnitArr and freeQosArr (util/msgUtil.h). On failure nothing is left for the caller to free.
 *
 * NULL: encodeMsgUnit/encodeMsgUnitArr(NULL) give an empty blob; a NULL data of
 * encodeSocketMessage is an empty payload; NULL header texts are sent as empty texts (after a
 * printed assertion line); parseMsgUnitArr/parseQosArr accept a NULL data with dataLen 0.
 *
 * Received bytes come from the network and are never trusted. The parsers never read or write
 * outside the received message, never crash and never leak, and no message they produce shows a
 * received byte (after a misread frame any part of the stream, a secret session id included,
 * could stand where a length or a type is expected):
 * - TCP: a frame that contradicts its own length loses the frame boundary, and every later byte
 *   would be misread. parseSocketData then returns false (the stream cannot be read on) with the
 *   reason in the exception: a length field that is no number or lies outside 11..1000000000
 *   ("user.connect"), a stream that ends inside the length field ("user.connect") or inside the
 *   body, a message shorter than its 16 byte fixed header, header texts (request id, method name,
 *   secret session id, payload length) not all terminated within the announced length, a payload
 *   length text that is no number or states another size than the bytes that follow ("user.response"),
 *   no memory for the body ("resource.outOfMemory"). An empty payload length text states nothing.
 *   Callers close the connection on it, as at the end of the stream.
 * - A whole frame of unknown type or version is dropped: true with "user.response", no payload;
 *   the stream is still in step. Over-long header texts are cut to their field size.
 * - The body buffer grows as its bytes arrive (first 64 KiB, then doubling), so the announced
 *   length alone never makes the parser allocate it.
 * - A UDP datagram is the whole message: one that is malformed in any way above, or longer or
 *   shorter than its length field (or longer than QUELVAR_MAX_UDP_MSG_LEN), is dropped (true with
 *   the error); the socket stays usable.
 * - Payloads: a message unit whose content-length text is no number, or whose content runs past
 *   the end of the payload, makes the whole payload unreadable (parseMsgUnitArr and parseQosArr
 *   return NULL): a cut content is never handed on as the message. A QoS or key text that ends at
 *   the end of the payload without a terminator ends there, and the unit has no content.
 * - An exception payload without terminators is read up to its end.
 * - Debug dumps show only frames that passed these checks.
 *
 * Threads: every function is stateless and may run on any thread; nothing here locks. A socket
 * shared by several threads needs its reads and writes serialised by the caller. writen never
 * raises SIGPIPE (it sends with MSG_NOSIGNAL); a write to a closed peer fails with -1. writen and
 * readn resume after a signal interrupts them, so a signal never cuts a message in half.
 * Debug output (debug == true) goes directly to standard output; the secret session id, and the
 * whole payload of "connect", are shown as one '*' per byte.
 */
#ifndef QUELVAR_SOCKET_QUELVARSOCKET_H
#define QUELVAR_SOCKET_QUELVARSOCKET_H

#include "../util/basicDefs.h"
#include "../util/helper.h"
#include "../util/msgUtil.h"

#include <stddef.h>
#include <sys/types.h>

QUELVAR_EXTERN_C_BEGIN

/** The type byte of every message. */
typedef enum QUELVAR_MSG_TYPE_ENUM {
    MSG_TYPE_INVOKE = 'I',
    MSG_TYPE_RESPONSE = 'R',
    MSG_TYPE_EXCEPTION = 'E'
} QUELVAR_MSG_TYPE;

/** Width of the length field that opens every message: ten decimal digits. */
#define MSG_LEN_FIELD_LEN 10
/** Width of the flag bytes behind the length field. */
#define MSG_FLAG_FIELD_LEN 6
/** Length field and flag bytes: the fixed part of the header. */
#define MSG_HEADER_FIXED_LEN 16
#define MSG_POS_CHECKSUM 10  /**< offset of the checksum flag */
#define MSG_POS_COMPRESS 11  /**< offset of the compression flag */
#define MSG_POS_TYPE 12      /**< offset of the type byte (QUELVAR_MSG_TYPE) */
#define MSG_POS_RESERVED1 13 /**< offset of the first reserved byte */
#define MSG_POS_RESERVED2 14 /**< offset of the second reserved byte */
#define MSG_POS_VERSION 15   /**< offset of the protocol version byte */
/** The protocol version byte this library writes and accepts. */
#define QUELVAR_SOCKET_VERSION '1'
/** Largest total message length a receiver accepts. */
#define QUELVAR_MAX_MSG_LEN 1000000000UL
/** Largest message that fits into one UDP datagram of this library. */
#define QUELVAR_MAX_UDP_MSG_LEN 10240

/** Capacity of SocketDataHolder::requestId, terminator included. */
#define QUELVAR_MAX_REQUESTID_LEN 256
/** Capacity of SocketDataHolder::methodName, terminator included. */
#define QUELVAR_MAX_METHODNAME_LEN 20

/** Methods the client invokes on the broker. */
#define QUELVAR_METHOD_CONNECT "connect"
#define QUELVAR_METHOD_DISCONNECT "disconnect"        /**< log out */
#define QUELVAR_METHOD_PING "ping"                    /**< ping, in either direction */
#define QUELVAR_METHOD_PUBLISH "publish"              /**< publish, answered */
#define QUELVAR_METHOD_PUBLISH_ONEWAY "publishOneway" /**< publish, not answered */
#define QUELVAR_METHOD_SUBSCRIBE "subscribe"          /**< subscribe */
#define QUELVAR_METHOD_UNSUBSCRIBE "unSubscribe"      /**< unsubscribe */
#define QUELVAR_METHOD_ERASE "erase"                  /**< erase topics */
#define QUELVAR_METHOD_GET "get"                      /**< get the current messages */
/** Methods the broker invokes on the client ("ping" as above). */
#define QUELVAR_METHOD_UPDATE "update"
#define QUELVAR_METHOD_UPDATE_ONEWAY "updateOneway" /**< an update that is not answered */

/** In the connect return QoS the secret session id follows this marker up to the next "'". */
#define QUELVAR_SECRET_SESSION_ID_MARKER "sessionId='"
#define QUELVAR_SECRET_SESSION_ID_END "'" /**< the end of the secret session id in the connect QoS */
/** Answer QoS of the client to each unit of a broker "ping". */
#define QUELVAR_PING_RETURN_QOS "<qos/>"
/** Scheme of the callback address the client names in its connect QoS ("socket://host:port"). */
#define QUELVAR_CALLBACK_ADDRESS_PREFIX "socket://"
#define QUELVAR_PROTOCOL_SOCKET "SOCKET" /**< the protocol name in the callback section */
/** Compression type that is recognised by name only and refused (no compression is compiled). */
#define QUELVAR_COMPRESS_ZLIB_STREAM "zlib:stream"

/** One received message. blob holds the payload (heap), owned by the receiver of the holder. */
typedef struct SocketDataHolderStruct {
    size_t msgLen;                               /**< total length from the length field */
    bool checksum;                               /**< the checksum flag (never set by this library) */
    bool compressed;                             /**< the compression flag */
    char type;                                   /**< QUELVAR_MSG_TYPE: 'I', 'R' or 'E' */
    char version;                                /**< protocol version byte */
    char requestId[QUELVAR_MAX_REQUESTID_LEN];   /**< the request id of the header */
    char methodName[QUELVAR_MAX_METHODNAME_LEN]; /**< the method of the header */
    char secretSessionId[QUELVAR_MAX_SECRETSESSIONID_LEN]; /**< the session id of the header */
    size_t dataLenUncompressed;                            /**< payload length before compression */
    QuelvarBlob blob;                                      /**< the payload (heap), the holder owner's */
    /** true only on the 'E' holder a callback server makes itself when the connection ends: the
        error is this side's ("communication.noConnection"), so whoever converts the payload
        clears the record's remote flag; false on everything read from the network */
    bool local;
} SocketDataHolder;

/** A write function through which every write of a connection passes.
 * @param userP the pointer stored beside the function
 * @param socket the descriptor
 * @param ptr the bytes
 * @param nbytes number of bytes
 * @return the bytes written; -1 on failure */
typedef ssize_t (*QuelvarWriteToSocketFunc)(void *userP, const int socket, const char *ptr,
                                            const size_t nbytes);
/** A read function through which every read of a connection or callback server passes.
 * @param userP the pointer stored beside the function
 * @param socket the descriptor
 * @param ptr the buffer
 * @param nbytes bytes wanted
 * @param fpNumRead progress callback, may be NULL
 * @param userP2 passed to fpNumRead
 * @return the bytes read; fewer (0 or -1 included) when the stream ended or failed */
typedef ssize_t (*QuelvarReadFromSocketFunc)(void *userP, const int socket, char *ptr, const size_t nbytes,
                                             QuelvarNumReadFunc fpNumRead, void *userP2);

/** The write function of a connection with its pointer. */
typedef struct QuelvarWriteToSocketFuncHolderStruct {
    QuelvarWriteToSocketFunc writeToSocketFuncP; /**< the function; NULL: writen */
    void *userP;                                 /**< handed to the function */
} QuelvarWriteToSocketFuncHolder;

/** The read function of a connection or callback server with its pointers. */
typedef struct QuelvarReadFromSocketFuncHolderStruct {
    QuelvarReadFromSocketFunc readFromSocketFuncP; /**< the function; NULL: readn */
    void *userP;                                   /**< handed to the function */
    QuelvarNumReadFunc numReadFuncP;               /**< may be NULL; never set by the library */
    void *numReadUserP;                            /**< handed to numReadFuncP */
} QuelvarReadFromSocketFuncHolder;

/** Shuts a socket down and closes it.
 * @param fd the descriptor; negative values are ignored */
QUELVAR_API void closeSocket(int fd);
/** Writes all bytes (sent with MSG_NOSIGNAL, resumed after a signal).
 * @param fd the socket
 * @param ptr the bytes
 * @param nbytes number of bytes
 * @return nbytes, or the failing send's result (-1 or 0) */
QUELVAR_API ssize_t writen(const int fd, const char *ptr, const size_t nbytes);
/** Reads exactly nbytes unless the stream ends or fails (resumed after a signal).
 * @param fd the socket
 * @param ptr the buffer
 * @param nbytes bytes wanted
 * @param fpNumRead may be NULL; called for reads of more than 10 bytes, first with 0, then after
 *        every receive
 * @param userP passed to fpNumRead
 * @return the bytes actually read (fewer when the peer closed or the read failed) */
QUELVAR_API ssize_t readn(const int fd, char *ptr, const size_t nbytes, QuelvarNumReadFunc fpNumRead,
                          void *userP);
/** Whether a message expects no answer.
 * @param msgType the type byte
 * @param methodName the method
 * @return true for responses, exceptions and "publishOneway" */
QUELVAR_API bool qvl_isOneway(QUELVAR_MSG_TYPE msgType, const char *methodName);
/** The payload encoding of one unit.
 * @param msgUnit the unit; NULL gives empty data
 * @param debug dump the result at level DUMP
 * @return a holder whose data (heap, one zero byte behind dataLen) the caller releases with free();
 *         a unit always encodes to at least 4 bytes, so NULL data for a non-NULL unit means out of
 *         memory */
QUELVAR_API BlobHolder encodeMsgUnit(MsgUnit *msgUnit, bool debug);
/** The payload encoding of an array of units.
 * @param msgUnitArr the array; NULL or no units give NULL data
 * @param debug dump the result at level DUMP
 * @return a holder whose data (heap) the caller releases with free(); NULL data also when memory
 *         runs out */
QUELVAR_API BlobHolder encodeMsgUnitArr(MsgUnitArr *msgUnitArr, bool debug);
/** The complete raw message: header and payload.
 * @param msgType the type byte
 * @param requestId the request id
 * @param methodName the method
 * @param secretSessionId the session id (shown as '*' in dumps)
 * @param data the payload
 * @param dataLen its length
 * @param debug dump the message at level DUMP
 * @param rawMsgLen receives the length
 * @return heap message, released with free(); NULL (and *rawMsgLen 0) when memory runs out or
 *         when the message would be longer than QUELVAR_MAX_MSG_LEN, which no receiver accepts */
QUELVAR_API char *encodeSocketMessage(QUELVAR_MSG_TYPE msgType, const char *requestId, const char *methodName,
                                      const char *secretSessionId, const char *data, size_t dataLen,
                                      bool debug, size_t *rawMsgLen);
/**
 * Reads one message (TCP through fpHolder; UDP: one datagram from the socket).
 * @param quelvarSocket the socket
 * @param fpHolder the read function
 * @param socketDataHolder receives the header fields and the payload (heap, the caller's)
 * @param exception empty for a well-formed message; the reason (see above) for a dropped message
 *        or a lost frame boundary (empty payload)
 * @param stopP read atomically after each blocking read, so another thread may set it (with
 *        __atomic_store_n) and then shut the socket down to end a blocked parse; NULL means "never
 *        stop"
 * @param udp read one datagram
 * @param debug dump at level DUMP
 * @return false when the stream cannot be read on: it ended, a read failed or *stopP is set (the
 *         exception is then empty), or a frame contradicted its own length (the exception says
 *         how); true when a whole message arrived: well-formed (exception empty) or dropped
 *         (exception "user.response", or any error of a datagram)
 */
QUELVAR_API bool parseSocketData(int quelvarSocket, const QuelvarReadFromSocketFuncHolder *fpHolder,
                                 SocketDataHolder *socketDataHolder, QuelvarException *exception, bool *stopP,
                                 bool udp, bool debug);
/** Fills exception (remote true) from an exception payload. A payload without an error code gives
 * "user.response", so that an error answer never reads as success.
 * @param blob the payload
 * @param exception the record to fill
 * @param debug dump at level DUMP */
QUELVAR_API void convertToQuelvarException(const QuelvarBlob *blob, QuelvarException *exception, bool debug);
/** Encodes an error record as an exception payload.
 * @param blob receives heap data (released with free()); the previous data is not released
 * @param exception the record
 * @param debug dump at level DUMP */
QUELVAR_API void encodeQuelvarException(QuelvarBlob *blob, const QuelvarException *exception, bool debug);
/** Parses a payload of QoS texts.
 * @param dataLen payload length
 * @param data the payload
 * @return heap array, released with freeQosArr; NULL when memory is exhausted or the payload does
 *         not hold whole units (see above) */
QUELVAR_API QosArr *parseQosArr(size_t dataLen, char *data);
/** Parses a payload of message units. Every parsed unit has a heap qos (possibly empty); key is
 * NULL when empty; content is a heap block of contentLen bytes plus a zero byte (NULL when the
 * unit ended before its content-length text).
 * @param dataLen payload length
 * @param data the payload
 * @return heap array, released with freeMsgUnitArr; NULL when memory is exhausted or the payload
 *         does not hold whole units (see above) */
QUELVAR_API MsgUnitArr *parseMsgUnitArr(size_t dataLen, char *data);

QUELVAR_EXTERN_C_END

#endif /* QUELVAR_SOCKET_QUELVARSOCKET_H */
