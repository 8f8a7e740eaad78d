/* mxl: a small media exchange library. One writer process publishes uncompressed v210 video grains
 * of a flow into a domain directory (normally on tmpfs, e.g. under /dev/shm); any number of reader
 * processes map the flow read-only and take grains without locks or copies.
 *
 * Storage: each flow is one file "<domain>/<flow-id>.mxl-flow" holding a header (magic, version,
 * geometry), the flow definition JSON and a ring of grain slots; grain index i lives in slot
 * i mod grainCount. A writer builds a new flow under a hidden temporary name and renames it into
 * place, so readers never see a half-built file. The writer holds an exclusive flock on its file for
 * as long as it lives; a flow whose file is not locked belongs to a writer that ended without
 * removing it ("stale").
 *
 * Stale flows are not offered to readers (mxlCreateFlowReader answers 2), and an open reader whose
 * writer died gets 11 once it asks for a grain newer than the head or polls the runtime info, so it
 * reopens and waits for a restarted writer instead of waiting forever on a dead one. Liveness is
 * judged by the lock, not by a process id, so it also holds across pid namespaces.
 *
 * Grain indices count grain periods since the Unix epoch on CLOCK_REALTIME, so every process on a
 * machine agrees on which grain is due now (mxlGetCurrentIndex).
 *
 * Callable from C and C++. Every function returns at once (a writer that replaces or removes a flow
 * waits at most 0.2 s for the domain lock); none prints anything. Handles are not safe for
 * concurrent use from several threads (except where a call says so); separate handles are. */
#ifndef MXL_MXL_H
#define MXL_MXL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#define MXL_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define MXL_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

/* ---- Statuses ---------------------------------------------------------------------------------- */

typedef enum mxlStatus {
    MXL_STATUS_OK = 0,
    MXL_ERR_UNKNOWN = 1,                /* internal failure (out of memory) */
    MXL_ERR_FLOW_NOT_FOUND = 2,         /* no such flow in the domain, or its writer is gone (stale) */
    MXL_ERR_OUT_OF_RANGE_TOO_LATE = 3,  /* grain no longer held (or never written) */
    MXL_ERR_OUT_OF_RANGE_TOO_EARLY = 4, /* grain not committed yet */
    MXL_ERR_INVALID_FLOW_READER = 5,    /* null or foreign reader handle */
    MXL_ERR_INVALID_FLOW_WRITER = 6,    /* null or foreign writer handle */
    MXL_ERR_INVALID_ARG = 7,            /* null pointer, bad record version/size, bad definition */
    MXL_ERR_INVALID_STATE = 8,          /* writer call out of order (grain already open / none open) */
    MXL_ERR_FLOW_NOT_READY = 9,         /* the flow exists but its writer is still setting it up */
    MXL_ERR_BUFFER_TOO_SMALL = 10,      /* mxlGetFlowDef buffer too small; *size holds the need */
    MXL_ERR_FLOW_INVALID = 11,          /* flow removed or replaced (or its writer died): reopen */
    MXL_ERR_INVALID_FLOW_ID = 12,       /* flow id is not a canonical UUID text */
    MXL_ERR_IO = 13,                    /* a system call failed; errno holds the cause */
    MXL_ERR_DAMAGED_FLOW = 14,          /* flow file truncated, holed, of another version or inconsistent */
    MXL_ERR_FOREIGN_FLOW = 15,          /* flow file or domain owned by a user not trusted (see below) */
    MXL_ERR_NO_DOMAIN = 16,             /* the domain directory does not exist (yet) */
    MXL_ERR_DOMAIN_NOT_DIRECTORY = 17,  /* the domain path names something other than a directory */
    MXL_ERR_DOMAIN_UNREADABLE = 18      /* the domain directory may not be listed or searched (errno) */
} mxlStatus;

/* Constant name of a status ("MXL_ERR_IO"), or "MXL_ERR_(unknown status)". */
const char* mxlStatusName(mxlStatus status);

/* ---- Records ----------------------------------------------------------------------------------- */

typedef struct mxlRational {
    int64_t numerator;
    int64_t denominator;
} mxlRational;

#define MXL_FORMAT_V210 1u

/* Filled by mxlFlowReaderGetConfigInfo; never changes while the reader is open. */
typedef struct mxlFlowConfigInfo {
    uint8_t id[16];           /*   0: the flow id's 16 bytes */
    uint32_t version;         /*  16: 1 */
    uint32_t size;            /*  20: 192 */
    mxlRational grainRate;    /*  24: grains per second */
    uint32_t format;          /*  40: MXL_FORMAT_V210 */
    uint32_t reserved0;       /*  44 */
    uint32_t width;           /*  48: pixels per line */
    uint32_t height;          /*  52: lines per grain */
    uint64_t grainSize;       /*  56: payload bytes of one grain = height * lineStride */
    uint8_t reserved1[64];    /*  64 */
    uint32_t lineStride;      /* 128: bytes per v210 line, ceil(width / 48) * 128 */
    uint32_t reserved2[3];    /* 132 */
    uint32_t grainCount;      /* 144: number of grains the flow keeps (ring size) */
    uint8_t reserved3[44];    /* 148 */
} mxlFlowConfigInfo;
MXL_STATIC_ASSERT(sizeof(mxlFlowConfigInfo) == 192, "mxlFlowConfigInfo is 192 bytes");

/* Filled by mxlFlowReaderGetRuntimeInfo; a snapshot. */
typedef struct mxlFlowRuntimeInfo {
    uint64_t headIndex;       /*  0: index of the newest committed grain; 0 = none yet */
    uint64_t lastWriteTime;   /*  8: CLOCK_REALTIME ns of that commit; 0 = none yet */
    uint64_t currentIndex;    /* 16: mxlGetCurrentIndex of the flow's rate, taken with the head */
    uint8_t reserved[40];
} mxlFlowRuntimeInfo;
MXL_STATIC_ASSERT(sizeof(mxlFlowRuntimeInfo) == 64, "mxlFlowRuntimeInfo is 64 bytes");

#define MXL_GRAIN_INFO_VERSION 2u

/* The caller sets version = MXL_GRAIN_INFO_VERSION and size = sizeof(mxlGrainInfo) (4096) before
 * mxlFlowReaderGetGrainNonBlocking; on success the library fills index, grainSize, commitTime,
 * width, height, lineStride and lostPackets and leaves every other byte alone. */
typedef struct mxlGrainInfo {
    uint32_t version;         /*  0: set by the caller: 2 */
    uint32_t size;            /*  4: set by the caller: 4096 */
    uint64_t index;           /*  8: grain index */
    uint64_t grainSize;       /* 16: payload bytes (height * lineStride) */
    uint64_t commitTime;      /* 24: CLOCK_REALTIME ns at commit */
    uint32_t width;           /* 32 */
    uint32_t height;          /* 36 */
    uint32_t lineStride;      /* 40 */
    uint32_t lostPackets;     /* 44: packets the publisher lost from this grain (0: whole, or not counted) */
    uint8_t reserved[4048];   /* 48 */
} mxlGrainInfo;
MXL_STATIC_ASSERT(sizeof(mxlGrainInfo) == 4096, "mxlGrainInfo is 4096 bytes");

/* ---- Limits ------------------------------------------------------------------------------------ */

#define MXL_FLOW_ID_LENGTH 36            /* canonical UUID text, 8-4-4-4-12 hex digits */
#define MXL_MAX_FRAME_DIMENSION 8192u    /* width and height: 1 .. 8192 */
/* Three at least: the head, the grain before it (where a reader that fell behind resumes) and the
 * slot being rewritten. With two, a reader resuming at head - 1 could meet its slot mid-rewrite. */
#define MXL_MIN_GRAIN_COUNT 3u
#define MXL_MAX_GRAIN_COUNT 64u
#define MXL_MAX_HEAD_LEAD 8u              /* grains a head may run ahead of the clock */
#define MXL_MAX_GRAIN_RATE 1000          /* rate: numerator and denominator >= 1, n/d <= 1000 */
#define MXL_MAX_RATE_TERM 1000000000LL   /* numerator and denominator <= 10^9 */
#define MXL_MAX_NAME_LENGTH 255u         /* name and label, bytes */
#define MXL_MAX_DESCRIPTION_LENGTH 1023u /* description, bytes */
#define MXL_MAX_FLOW_DEF_SIZE 65536u     /* flow definition JSON, bytes */

/* True (1) when text is a canonical UUID (either case); 0 otherwise, also for NULL. */
int mxlIsValidFlowId(const char* text);

/* ceil(width / 48) * 128: v210 lines padded to 128 bytes. */
uint32_t mxlV210LineStride(uint32_t width);

/* ---- Clock ------------------------------------------------------------------------------------- */

/* CLOCK_REALTIME in nanoseconds since the Unix epoch. */
uint64_t mxlGetTime(void);

/* Index of the grain due now: floor(now_ns * numerator / (denominator * 10^9)). Returns 0 for a null
 * rate or a numerator or denominator that is not positive. */
uint64_t mxlGetCurrentIndex(const mxlRational* rate);

/* Grain index due at time ns (same rule); 0 for a bad rate. */
uint64_t mxlTimestampToIndex(const mxlRational* rate, uint64_t ns);

/* First time (ns) at which grain index is due: ceil(index * denominator * 10^9 / numerator); 0 for a
 * bad rate, UINT64_MAX when it lies beyond the range of the clock. */
uint64_t mxlIndexToTimestamp(const mxlRational* rate, uint64_t index);

/* ---- Ownership --------------------------------------------------------------------------------- *
 * A domain may be shared by several users. A reader trusts a flow file only when its owner is the
 * owner of the domain directory or the reader's own effective user; any other owner gets
 * MXL_ERR_FOREIGN_FLOW, so a user who may write into a shared domain cannot pass her pictures off as
 * another publisher's. A writer publishes only into a domain directory it owns or one that is sticky
 * (mode 1777, where nobody may rename over another's file), and never replaces a flow file owned by
 * another user; both refusals are MXL_ERR_FOREIGN_FLOW.
 *
 * The writers of a domain serialise replacing and removing flows on the lock file
 * "<domain>/.mxl-domain.lock", which only they can open: mode 0600, owned by the domain's owner, or
 * 0660 with the domain's group when that group may write the domain (and the world may not), so no
 * mere reader can hold it and keep publishers out. A writer owning the domain creates the file when
 * it is missing (a domain made before it existed) and replaces whatever else it finds at that name.
 * A writer that may not open it (another user's sticky domain) goes without: there nobody can rename
 * over or remove another's file anyway. Readers never touch it. */

/* ---- Instance ---------------------------------------------------------------------------------- */

typedef struct mxlInstance mxlInstance;
typedef struct mxlFlowReader mxlFlowReader;
typedef struct mxlFlowWriter mxlFlowWriter;

/* Opens a domain. options is reserved: NULL or "". The directory need not exist yet (its flows are
 * then reported absent), but a path naming something other than a directory is refused. Returns
 * NULL on failure with errno set: EINVAL null/empty domain or non-empty options, ENAMETOOLONG
 * overlong domain, ENOTDIR path not a directory, ENOMEM; other errno values come from stat (EACCES:
 * a parent directory may not be searched). */
mxlInstance* mxlCreateInstance(const char* domain, const char* options);

/* What the domain path names now: 0 a directory this process may list and search, 16 nothing (also
 * when a parent directory is missing), 17 something other than a directory, 18 a directory (or a
 * parent) this process may not read or search (errno set). Reader calls report a missing domain as
 * an absent flow (2); this call tells the two apart. */
mxlStatus mxlGetDomainStatus(mxlInstance* instance);

/* Releases every reader still open and removes the flows of every writer still open. */
mxlStatus mxlDestroyInstance(mxlInstance* instance);

/* ---- Reader ------------------------------------------------------------------------------------ */

/* Opens flowId for reading. options is reserved (NULL or ""). Statuses: 2 absent or stale (writer
 * gone), or the domain does not exist (mxlGetDomainStatus tells which), 9 not ready yet, 12 bad id,
 * 14 damaged file (also one whose pages are not all allocated: reading a hole would allocate memory
 * on the reader's behalf), 15 owned by an untrusted user, 17 domain path not a directory, 18 domain
 * not readable, 13 other I/O errors. */
mxlStatus mxlCreateFlowReader(mxlInstance* instance, const char* flowId, const char* options,
                              mxlFlowReader** reader);
mxlStatus mxlReleaseFlowReader(mxlInstance* instance, mxlFlowReader* reader);

mxlStatus mxlFlowReaderGetConfigInfo(mxlFlowReader* reader, mxlFlowConfigInfo* info);

/* Head index, last commit time and the index due now. The head is whatever the file says: a writer
 * publishes grains when they are due, so a head more than MXL_MAX_HEAD_LEAD grains past currentIndex
 * means a damaged or hostile flow, not one to wait for. 11 when the flow was removed or replaced or
 * its writer died (looked for at most every 0.1 s, so this call notices it while no grain is due);
 * 14 when its file was truncated or holed under the mapping. */
mxlStatus mxlFlowReaderGetRuntimeInfo(mxlFlowReader* reader, mxlFlowRuntimeInfo* info);

/* Looks up grain index without waiting. On success *payload points at its grainSize bytes inside the
 * read-only mapping. The pointer stays valid until the reader is released, but the bytes belong to
 * the ring: the writer overwrites them when grain index + grainCount is written, so copy them
 * promptly (the check happens at the call, not afterwards). Statuses: 0; 3 no longer held (or
 * skipped by the writer); 4 not committed yet; 11 flow removed, replaced or its writer died (release
 * the reader, open a new one); 14 the file was truncated or holed under the mapping; 7 bad info
 * record. */
mxlStatus mxlFlowReaderGetGrainNonBlocking(mxlFlowReader* reader, uint64_t index, mxlGrainInfo* info,
                                           const uint8_t** payload);

/* Runs read(context) with the reader's mapping guarded: a SIGBUS or SIGSEGV raised by a load from
 * this reader's mapping (a file cut or holed under it) ends read at once and the call returns
 * MXL_ERR_DAMAGED_FLOW; otherwise MXL_STATUS_OK. read may run on any thread, several at once; it
 * must only load and store (no allocation, locks or objects that need unwinding), since a fault
 * leaves it by siglongjmp. Faults elsewhere keep their default effect: the library installs one
 * process-wide SIGBUS/SIGSEGV handler on first use and hands every other fault to the disposition
 * that was in place before it. 13 when the handler cannot be installed. */
mxlStatus mxlFlowReaderGuardedRead(mxlFlowReader* reader, void (*read)(void* context), void* context);

/* MXL_STATUS_OK while the grain at index is still the one committed at index;
 * MXL_ERR_OUT_OF_RANGE_TOO_LATE once the writer has begun to reuse its slot (or rewrite it under the
 * same index), so a payload read between mxlFlowReaderGetGrainNonBlocking and this call is whole
 * exactly when this returns OK. Never touches the payload. 14 when the slot's record cannot be read
 * (file cut). This call and mxlFlowReaderGuardedRead may run on another thread than the reader's
 * other calls. */
mxlStatus mxlFlowReaderGrainIntact(mxlFlowReader* reader, uint64_t index);

/* Where the reader's mapping holds the grains: grain index i at payloads + (i mod grainCount) *
 * slotStride, grainSize bytes of it. payloads and slotStride are multiples of the page size (4096),
 * so each grain's slot can be handed whole to a device that reads host memory in place. Valid until
 * the reader is released; the bytes are the ring's, rewritten by the writer as for
 * mxlFlowReaderGetGrainNonBlocking, and a device that read them must confirm the grain with
 * mxlFlowReaderGrainIntact afterwards. */
typedef struct mxlGrainRing {
    const uint8_t* payloads;  /*  0: the first slot's payload, page aligned */
    uint64_t slotStride;      /*  8: bytes from one slot's payload to the next */
    uint64_t grainSize;       /* 16: payload bytes of one grain */
    uint32_t grainCount;      /* 24 */
    uint32_t reserved;        /* 28 */
} mxlGrainRing;
MXL_STATIC_ASSERT(sizeof(mxlGrainRing) == 32, "mxlGrainRing is 32 bytes");

mxlStatus mxlFlowReaderGetGrainRing(mxlFlowReader* reader, mxlGrainRing* ring);

/* The flow definition JSON (not NUL-terminated in the count). buffer NULL: *size = its length.
 * Otherwise, when *size >= length: copies it, adds a NUL if room remains, *size = length; when
 * *size < length: copies nothing, *size = length, returns MXL_ERR_BUFFER_TOO_SMALL. Also answers for
 * a flow that is not ready yet or stale. Missing, foreign and domain statuses as for
 * mxlCreateFlowReader. */
mxlStatus mxlGetFlowDef(mxlInstance* instance, const char* flowId, char* buffer, size_t* size);

/* ---- Writer ------------------------------------------------------------------------------------ */

typedef struct mxlFlowDefinition {
    const char* id;           /* canonical UUID text */
    const char* name;         /* may be NULL (empty) */
    const char* label;        /* may be NULL (empty) */
    const char* description;  /* may be NULL (empty) */
    uint32_t width;
    uint32_t height;
    mxlRational grainRate;
    uint32_t grainCount;      /* grains kept, MXL_MIN_GRAIN_COUNT .. MXL_MAX_GRAIN_COUNT */
    /* The picture's colour, as the definition's "colorspace" and "transfer_characteristic" say it.
     * NULL keeps the defaults, BT709 and SDR, so a definition that leaves them zeroed publishes what
     * it always did. colorspace: BT601, BT709, BT2020 or BT2100; transferCharacteristic: SDR, HLG
     * (ARIB STD-B67) or PQ (SMPTE ST 2084); anything else is refused with status 7. */
    const char* colorspace;
    const char* transferCharacteristic;
    /* The shape of the whole picture as "W:H" ("4:3", "16:9"), for a flow whose samples are not
     * square, such as standard definition's 720 samples a line. Written as the definition's
     * "picture_aspect"; NULL writes no such field, as definitions made before it had none. Anything
     * but two whole numbers from 1 to 9999 around one colon is refused with status 7. */
    const char* pictureAspect;
} mxlFlowDefinition;

/* Leave the new flow in the not-ready state until mxlFlowWriterSetReady. */
#define MXL_WRITER_DEFER_READY 1u

/* Publishes a new v210 flow. Creates the domain directory (one level, mode 0755) when missing. A
 * flow already present under the same id is replaced: its readers get status 11, and its writer,
 * if alive, gets 11 at its next mxlFlowWriterOpenGrain. Flow files are mode 0644. Replacing and
 * removing flows is serialised between the domain's writers by its lock file (see Ownership), only
 * ever tried, for at most 0.2 s, so not even a writer holding it can hang another. Statuses: 7 bad definition or flags, 12 bad
 * id, 15 domain or existing flow file owned by another user (see Ownership), 13 I/O (errno: EACCES,
 * ENOSPC, ENOTDIR, EWOULDBLOCK when the domain lock stayed taken, ...). */
mxlStatus mxlCreateFlowWriter(mxlInstance* instance, const mxlFlowDefinition* definition, uint32_t flags,
                              mxlFlowWriter** writer);
mxlStatus mxlFlowWriterSetReady(mxlFlowWriter* writer);

/* Starts writing grain index (>= 1) into its slot; *payload receives grainSize writable bytes, which
 * still hold whatever grain the slot had before. Readers see the grain only after
 * mxlFlowWriterCommitGrain. 8 when a grain is already open, 11 when another writer has replaced this
 * flow, 14 when the file was truncated under the writer. A reader that falls out of the ring jumps
 * to the grain before the head, so a writer that skips grains after a stall should still write the
 * one before the newest. */
mxlStatus mxlFlowWriterOpenGrain(mxlFlowWriter* writer, uint64_t index, uint8_t** payload);
/* Records how many packets of the open grain were lost before it reached us (a receiver fills the
 * lines they carried from elsewhere); readers find it in mxlGrainInfo.lostPackets. Each grain starts
 * at 0, and the last value set before mxlFlowWriterCommitGrain is published with it. 8 when no grain
 * is open. */
mxlStatus mxlFlowWriterSetGrainLostPackets(mxlFlowWriter* writer, uint32_t lostPackets);
/* Publishes the open grain; the head moves to its index if that is newer. */
mxlStatus mxlFlowWriterCommitGrain(mxlFlowWriter* writer);
/* Drops the open grain; its slot then holds no grain. 14 when the file was truncated. */
mxlStatus mxlFlowWriterCancelGrain(mxlFlowWriter* writer);

/* The writer's own flow id (lower case) and geometry, as readers see them. */
mxlStatus mxlFlowWriterGetConfigInfo(mxlFlowWriter* writer, mxlFlowConfigInfo* info);

/* Invalidates the flow (its readers get 11), deletes its file unless another writer already
 * replaced it, and frees the writer. Goes ahead without the domain lock when it stays taken. */
mxlStatus mxlRemoveFlowWriter(mxlInstance* instance, mxlFlowWriter* writer);

/* ---- Inspection (for tools) -------------------------------------------------------------------- */

typedef struct mxlFlowSummary {
    char id[MXL_FLOW_ID_LENGTH + 1];
    char name[MXL_MAX_NAME_LENGTH + 1];   /* the name, or the label when the name is empty */
    uint32_t width;
    uint32_t height;
    mxlRational grainRate;
    uint32_t grainCount;
    uint64_t headIndex;
    int ready;                            /* writer finished setting the flow up */
    int live;                             /* ready, not invalidated, and its writer still runs */
} mxlFlowSummary;

/* Reads a flow's header without opening a reader; works for stale flows too. */
mxlStatus mxlInspectFlow(mxlInstance* instance, const char* flowId, mxlFlowSummary* summary);

/* Calls visit(flowId, user) for every flow file of the domain, in no particular order; a non-zero
 * return from visit stops the walk. Status 2 when the domain does not exist, 17 when its path is not
 * a directory, 18 when it may not be read, 13 for other errors (errno set in both). */
typedef int (*mxlFlowVisitor)(const char* flowId, void* user);
mxlStatus mxlForEachFlow(mxlInstance* instance, mxlFlowVisitor visit, void* user);

/* ---- Audio flows ------------------------------------------------------------------------------- *
 * An audio flow is a continuous stream of 1 to 16 channels at 48 kHz, kept in its own file
 * "<domain>/<flow-id>.mxl-audio" beside the video flows (the video calls above never see it). Its
 * ring holds the newest ringSamples sample frames (one sample of every channel, interleaved); sample
 * index s counts 1/48000 s periods since the Unix epoch on CLOCK_REALTIME, the same clock as grain
 * indices (mxlTimestampToIndex with the rate 48000/1), so a sample and a grain due at the same moment
 * can be matched across processes. The writer publishes batches of samples; readers copy a window out
 * as 32-bit float, checked whole against the writer's progress, so a reader never needs to hold the
 * ring's bytes. A flow may name the video flow it belongs to (its group).
 *
 * The same rules hold as for video files: built under a temporary name and renamed into place, the
 * writer's flock says it lives, ownership is trusted as above, a reader recomputes every offset from
 * the header and refuses a file of any other size, with holes, or whose head runs more than
 * MXL_MAX_AUDIO_HEAD_LEAD samples ahead of the clock; a file cut under an open reader gives 14. */

#define MXL_AUDIO_FLOAT32 1u          /* 32-bit IEEE float, full scale +-1.0 */
#define MXL_AUDIO_INT24 2u            /* 24-bit two's complement, 3 bytes little endian */
#define MXL_AUDIO_SAMPLE_RATE 48000u
#define MXL_MAX_AUDIO_CHANNELS 16u
#define MXL_MIN_AUDIO_RING 4800u      /* sample frames kept: 0.1 s .. 10 s */
#define MXL_MAX_AUDIO_RING 480000u
#define MXL_MAX_AUDIO_HEAD_LEAD 48000u /* samples (1 s) a head may run ahead of the clock */

typedef struct mxlAudioReader mxlAudioReader;
typedef struct mxlAudioWriter mxlAudioWriter;

typedef struct mxlAudioDefinition {
    const char* id;           /* canonical UUID text */
    const char* name;         /* may be NULL (empty) */
    const char* label;        /* may be NULL (empty) */
    const char* groupId;      /* the video flow this sound belongs to, a canonical UUID; NULL: none */
    uint32_t channels;        /* 1 .. MXL_MAX_AUDIO_CHANNELS */
    uint32_t sampleRate;      /* MXL_AUDIO_SAMPLE_RATE */
    uint32_t format;          /* MXL_AUDIO_FLOAT32 or MXL_AUDIO_INT24 */
    uint32_t ringSamples;     /* MXL_MIN_AUDIO_RING .. MXL_MAX_AUDIO_RING */
} mxlAudioDefinition;

/* Filled by mxlAudioReaderGetConfigInfo and mxlAudioWriterGetConfigInfo. */
typedef struct mxlAudioConfigInfo {
    char id[MXL_FLOW_ID_LENGTH + 1];      /*   0: lower case */
    char groupId[MXL_FLOW_ID_LENGTH + 1]; /*  37: lower case; "" when the flow names no group */
    uint8_t reserved0[2];                 /*  74 */
    uint32_t channels;                    /*  76 */
    uint32_t sampleRate;                  /*  80 */
    uint32_t format;                      /*  84 */
    uint32_t ringSamples;                 /*  88 */
    uint32_t reserved1[9];                /*  92 */
} mxlAudioConfigInfo;
MXL_STATIC_ASSERT(sizeof(mxlAudioConfigInfo) == 128, "mxlAudioConfigInfo is 128 bytes");

/* Publishes a new audio flow, under the rules of mxlCreateFlowWriter (domain created when missing,
 * a flow under the same id replaced, statuses 7, 12, 13, 15). flags must be 0. */
mxlStatus mxlCreateAudioWriter(mxlInstance* instance, const mxlAudioDefinition* definition, uint32_t flags,
                               mxlAudioWriter** writer);
/* Writes count sample frames (count * channels floats, interleaved) starting at sample index first,
 * then moves the head to first + count. Samples are clipped to +-1.0 (and quantised for INT24).
 * first must not lie before the head (7), and count must be 1 .. ringSamples / 2 (7); a gap between
 * the head and first reads as silence. A batch ending more than MXL_MAX_AUDIO_HEAD_LEAD samples ahead
 * of the clock is refused (7). 11 when another writer replaced the flow, 14 file truncated. */
mxlStatus mxlAudioWriterWrite(mxlAudioWriter* writer, uint64_t first, uint32_t count, const float* samples);
mxlStatus mxlAudioWriterGetConfigInfo(mxlAudioWriter* writer, mxlAudioConfigInfo* info);
/* Invalidates the flow (its readers get 11), deletes its file unless replaced, frees the writer. */
mxlStatus mxlRemoveAudioWriter(mxlInstance* instance, mxlAudioWriter* writer);

/* Opens an audio flow for reading; statuses as for mxlCreateFlowReader. */
mxlStatus mxlCreateAudioReader(mxlInstance* instance, const char* flowId, const char* options,
                               mxlAudioReader** reader);
mxlStatus mxlReleaseAudioReader(mxlInstance* instance, mxlAudioReader* reader);
mxlStatus mxlAudioReaderGetConfigInfo(mxlAudioReader* reader, mxlAudioConfigInfo* info);
/* *head: one past the newest sample written (0: none yet). 11 removed, replaced or writer gone
 * (looked for at most every 0.1 s), 14 file cut or holed, or a head beyond the clock's lead. */
mxlStatus mxlAudioReaderGetHead(mxlAudioReader* reader, uint64_t* head);
/* Copies samples [first, first + count) as count * channels interleaved floats into out. count
 * 1 .. ringSamples / 2 (7). 4 when the window reaches past the head, 3 when the ring no longer holds
 * all of it (also when the writer overwrote part of it during the copy: out then holds nothing
 * usable), 11 and 14 as above. */
mxlStatus mxlAudioReaderRead(mxlAudioReader* reader, uint64_t first, uint32_t count, float* out);
/* The newest count samples: as mxlAudioReaderRead of the window ending at the head; *first receives
 * its first index. 4 while fewer than count samples were ever written. */
mxlStatus mxlAudioReaderReadLatest(mxlAudioReader* reader, uint32_t count, float* out, uint64_t* first);

/* The audio flow definition JSON, with the buffer rules of mxlGetFlowDef. */
mxlStatus mxlGetAudioFlowDef(mxlInstance* instance, const char* flowId, char* buffer, size_t* size);

typedef struct mxlAudioSummary {
    char id[MXL_FLOW_ID_LENGTH + 1];
    char groupId[MXL_FLOW_ID_LENGTH + 1]; /* "" when none */
    char name[MXL_MAX_NAME_LENGTH + 1];   /* the name, or the label when the name is empty */
    uint32_t channels;
    uint32_t format;
    uint64_t headIndex;
    int live;                             /* not invalidated, and its writer still runs */
} mxlAudioSummary;

/* Reads an audio flow's header without opening a reader; works for stale flows too. */
mxlStatus mxlInspectAudioFlow(mxlInstance* instance, const char* flowId, mxlAudioSummary* summary);
/* As mxlForEachFlow, over the domain's audio flow files. */
mxlStatus mxlForEachAudioFlow(mxlInstance* instance, mxlFlowVisitor visit, void* user);

#ifdef __cplusplus
}
#endif

#endif /* MXL_MXL_H */
