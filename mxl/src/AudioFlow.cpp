// AudioFlow: audio flow files (layout and checks), their writer, reader and the inspection calls.
#include "AudioLayout.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <fcntl.h>
#include <new>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace mxl::detail;

namespace {

// Creating, opening and listing flows all depend on this one suffix, so a change here must stay in
// step with mxlForEachAudioFlow, which selects files by AudioFileSuffix.
std::string audioFileName(const std::string& id) { return id + AudioFileSuffix; }

std::string audioPath(const std::string& domain, const std::string& id)
{
    return domain + "/" + audioFileName(id);
}

// A live handle carries the default cookie of its type; the destroy functions set it to zero
// before freeing. Null is refused before the cookie is read.
bool validAudioReader(const mxlAudioReader* r) { return r != nullptr && r->cookie == mxlAudioReader{}.cookie; }
bool validAudioWriter(const mxlAudioWriter* w) { return w != nullptr && w->cookie == mxlAudioWriter{}.cookie; }

// The header sits at offset 0 of the mapping. Readers get it const, while the writer's version
// allows stores.
const AudioHeader* headerOf(const mxlAudioReader* r) { return reinterpret_cast<const AudioHeader*>(r->base); }
AudioHeader* headerOf(mxlAudioWriter* w) { return reinterpret_cast<AudioHeader*>(w->base); }

struct AudioFile {
    FlowFile file; // descriptor, identity and owner; its video header stays unused
    // A copy taken when the file was opened. Indices and state in it do not follow a writer that
    // carries on.
    AudioHeader header{};
    AudioGeometry geometry;
};

// Opens and validates "<domain>/<id>.mxl-audio" read-only, never following a symlink; the statuses
// of openFlowFile.
mxlStatus openAudioFile(const std::string& domain, const std::string& id, AudioFile& out)
{
    uint64_t fileSize = 0;
    mxlStatus status =
        openFileHeader(domain, audioPath(domain, id), &out.header, sizeof(AudioHeader), out.file, fileSize);
    // fileSize comes from the open above and must equal the total recomputed from the header, so a
    // truncated or extended file is refused.
    if (status == MXL_STATUS_OK) status = validateAudioHeader(out.header, fileSize, id.c_str(), out.geometry);
    // On failure the file is closed here, so callers close it themselves only after MXL_STATUS_OK.
    if (status != MXL_STATUS_OK) {
        ErrnoKeeper keep;
        closeFlowFile(out.file);
    }
    return status;
}

float decodeInt24(const uint8_t* p)
{
    // The three little-endian bytes go into the top 24 bits, so the signed shift back down extends
    // the sign. FF FF FF becomes 0xFFFFFF00 and then -1; 00 00 80 becomes -8388608, which scales
    // to exactly -1.0.
    const int32_t v = int32_t(uint32_t(p[0]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 24) >> 8;
    return float(v) / 8388608.0f;
}

// Expects a sample already within -1.0 to 1.0, as clampSample returns it; beyond that the upper
// bits would be cut off and the value would wrap.
void encodeInt24(float sample, uint8_t* p)
{
    // Scaling by 8388607 rather than 8388608 keeps 1.0 inside 24 bits: it gives 7FFFFF, where the
    // larger factor would give 800000, which decodes as -1.0. The price is that 1.0 reads back as
    // about 0.9999999.
    const auto v = int32_t(std::lrint(double(sample) * 8388607.0));
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
}

// NaN counts as silence; everything else is held to full scale, whatever a file holds.
float clampSample(float s)
{
    // NaN is the one value unequal to itself. Both comparisons below would be false for it and let
    // it through.
    if (!(s == s)) return 0.0f;
    return s > 1.0f ? 1.0f : (s < -1.0f ? -1.0f : s);
}

} // namespace

namespace mxl::detail {

// Zero stands for an unknown format, which computeAudioGeometry takes as a reason to refuse the
// layout.
uint32_t audioSampleBytes(uint32_t format)
{
    return format == MXL_AUDIO_FLOAT32 ? 4 : format == MXL_AUDIO_INT24 ? 3 : 0;
}

// The single source of the file layout: header, definition text, padding to a page, then the
// sample ring, itself padded to a page. The writer lays out new files with it and
// validateAudioHeader recomputes it to check existing ones, so changing the arithmetic makes files
// with the old layout fail validation.
std::optional<AudioGeometry> computeAudioGeometry(uint32_t format, uint32_t channels, uint32_t sampleRate,
                                                  uint32_t ringSamples, uint64_t defSize)
{
    const uint32_t bytes = audioSampleBytes(format);
    // The limits are checked before any size is computed, so the sums and products below work on
    // bounded inputs.
    if (bytes == 0 || channels < 1 || channels > MXL_MAX_AUDIO_CHANNELS || sampleRate != MXL_AUDIO_SAMPLE_RATE ||
        ringSamples < MXL_MIN_AUDIO_RING || ringSamples > MXL_MAX_AUDIO_RING || defSize < 2 ||
        defSize > MXL_MAX_FLOW_DEF_SIZE)
        return std::nullopt;
    AudioGeometry g;
    g.format = format;
    g.channels = channels;
    g.ringSamples = ringSamples;
    // One frame holds one sample of every channel, packed without padding: two INT24 channels take
    // 3 * 2 = 6 bytes.
    g.frameSize = bytes * channels;
    g.defOffset = sizeof(AudioHeader);
    g.defSize = defSize;
    g.dataOffset = alignUp(g.defOffset + defSize, PageSize);
    // Widened to 64 bits before multiplying, so the product is not cut to 32 bits.
    g.dataSize = alignUp(uint64_t(ringSamples) * g.frameSize, PageSize);
    g.totalSize = g.dataOffset + g.dataSize;
    return g;
}

// Sets geometry only on success. A null expectedId skips the comparison with the id the caller
// asked for, but the stored id must still be well formed.
mxlStatus validateAudioHeader(const AudioHeader& h, uint64_t fileSize, const char* expectedId, AudioGeometry& geometry)
{
    // FlowStateInvalid is the highest state accepted, so a flow marked invalid still passes here;
    // the read and write calls test for that state themselves.
    if (std::memcmp(h.magic, AudioMagic, sizeof(AudioMagic)) != 0 || h.version != AudioFileVersion ||
        h.headerSize != sizeof(AudioHeader) || h.state > FlowStateInvalid)
        return MXL_ERR_DAMAGED_FLOW;
    const auto g = computeAudioGeometry(h.format, h.channels, h.sampleRate, h.ringSamples, h.defSize);
    // Sizes and offsets stored in the file must match the recomputed ones, and later code uses the
    // recomputed geometry. A header therefore cannot point the sample loops outside the file's own
    // layout.
    if (!g || h.frameSize != g->frameSize || h.defOffset != g->defOffset || h.dataOffset != g->dataOffset ||
        h.dataSize != g->dataSize || h.totalSize != g->totalSize || g->totalSize != fileSize)
        return MXL_ERR_DAMAGED_FLOW;
    // The id checks below treat these arrays as C strings, so each needs a terminator within its
    // bounds first.
    if (std::memchr(h.flowId, '\0', sizeof(h.flowId)) == nullptr ||
        std::memchr(h.groupId, '\0', sizeof(h.groupId)) == nullptr ||
        std::memchr(h.name, '\0', sizeof(h.name)) == nullptr)
        return MXL_ERR_DAMAGED_FLOW;
    const auto id = canonicalFlowId(h.flowId);
    // Comparing the canonical form with the stored text refuses an id that is valid but spelled
    // differently, so one flow has one spelling.
    if (!id || *id != h.flowId || (expectedId != nullptr && *id != expectedId)) return MXL_ERR_DAMAGED_FLOW;
    // An empty groupId means the flow belongs to no group and is accepted.
    if (h.groupId[0] != '\0') {
        const auto group = canonicalFlowId(h.groupId);
        if (!group || *group != h.groupId) return MXL_ERR_DAMAGED_FLOW;
    }
    geometry = *g;
    return MXL_STATUS_OK;
}

// The length of this text becomes defSize, so it has to be built before the layout is computed. id
// and groupId are inserted as they stand and should come from canonicalFlowId, as in
// mxlCreateAudioWriter.
std::string buildAudioDefinitionJson(const mxlAudioDefinition& d, const std::string& id, const std::string& groupId)
{
    // "name" leads and every string is escaped, as in the video definition.
    std::string json = "{\n";
    json += "  \"name\": " + jsonQuote(d.name) + ",\n";
    json += "  \"label\": " + jsonQuote(d.label) + ",\n";
    json += "  \"id\": \"" + id + "\",\n";
    json += "  \"format\": \"urn:x-nmos:format:audio\",\n";
    // Every format other than MXL_AUDIO_INT24 is labelled float32 here; an unknown one is refused
    // afterwards, when mxlCreateAudioWriter computes the geometry.
    json += std::string("  \"media_type\": \"") + (d.format == MXL_AUDIO_INT24 ? "audio/L24" : "audio/float32") +
            "\",\n";
    json += "  \"sample_rate\": {\"numerator\": " + std::to_string(d.sampleRate) + ", \"denominator\": 1},\n";
    json += "  \"channel_count\": " + std::to_string(d.channels) + ",\n";
    if (!groupId.empty()) json += "  \"group_id\": \"" + groupId + "\",\n";
    json += "  \"ring_samples\": " + std::to_string(d.ringSamples) + "\n";
    json += "}\n";
    return json;
}

// With the sample rate passed as the rate, one index step is one sample. Writer and readers both
// measure how far a head may run ahead against this clock.
uint64_t currentSampleIndex()
{
    const mxlRational rate{MXL_AUDIO_SAMPLE_RATE, 1};
    return mxlGetCurrentIndex(&rate);
}

// Does not touch the instance's set of readers, so a registered reader must be erased from it
// first, as mxlReleaseAudioReader does.
void destroyAudioReader(mxlAudioReader* reader)
{
    releaseMapping(*reader);
    reader->cookie = 0;
    delete reader;
}

// The writer is deleted whatever retireMapping returns, so the handle is gone even when the status
// reports a failure. Like its reader counterpart, it leaves the instance's set to the caller.
mxlStatus destroyAudioWriter(mxlAudioWriter* writer)
{
    const mxlStatus status = retireMapping(*writer);
    writer->cookie = 0;
    delete writer;
    return status;
}

} // namespace mxl::detail

namespace {

void fillAudioConfig(const std::string& id, const std::string& groupId, const AudioGeometry& g,
                     mxlAudioConfigInfo& info)
{
    // Clearing first makes a missing group read as an empty string, since the id copies below
    // bring no terminator of their own.
    std::memset(&info, 0, sizeof(info));
    std::memcpy(info.id, id.c_str(), MXL_FLOW_ID_LENGTH);
    if (!groupId.empty()) std::memcpy(info.groupId, groupId.c_str(), MXL_FLOW_ID_LENGTH);
    info.channels = g.channels;
    info.sampleRate = MXL_AUDIO_SAMPLE_RATE;
    info.format = g.format;
    info.ringSamples = g.ringSamples;
}

// The loads one read needs, and its verdict.
struct WindowRead {
    const mxlAudioReader* reader;
    uint64_t first;
    uint32_t count;
    // Receives count frames with their channels interleaved, so it needs room for count times
    // channels floats.
    float* out;
    mxlStatus status = MXL_STATUS_OK;
};

// Copies a window out of a ring that the writer may be overwriting, without a lock: it checks the
// indices, copies, then checks writeIndex again. It is run through guardedRead, so its verdict
// travels in job.status. When that is not MXL_STATUS_OK, out may already hold some or all of the
// samples and must be discarded.
void readWindow(void* context)
{
    auto& job = *static_cast<WindowRead*>(context);
    const mxlAudioReader* r = job.reader;
    const AudioGeometry& g = r->geometry;
    const AudioHeader* h = headerOf(r);
    if (loadAcquire(&h->state) == FlowStateInvalid) {
        job.status = MXL_ERR_FLOW_INVALID;
        return;
    }
    // Pairs with the release store at the end of mxlAudioWriterWrite: once this head is seen, the
    // frames before it are visible too.
    const uint64_t head = loadAcquire(&h->headIndex);
    // A head this far past the clock is one the writer would have refused to produce, so it counts
    // as damage.
    if (head > currentSampleIndex() + MXL_MAX_AUDIO_HEAD_LEAD) {
        job.status = MXL_ERR_DAMAGED_FLOW;
        return;
    }
    // Subtracting from head avoids the overflow that first + count could have. With head 1000,
    // first 900 and count 200, only 100 frames exist, so the window is too early.
    if (job.first > head || job.count > head - job.first) {
        job.status = MXL_ERR_OUT_OF_RANGE_TOO_EARLY;
        return;
    }
    // Relaxed loads are enough here, because the acquire of headIndex above already orders them
    // after the stores made before that head was published.
    const uint64_t start = loadRelaxed(&h->startIndex);
    const uint64_t before = loadRelaxed(&h->writeIndex);
    // A frame is lost once writeIndex passes it by more than a full ring. With a ring of 1000 and
    // first 500, a writeIndex of 1500 still leaves frame 500 intact, while 1501 means its slot is
    // being reused. Testing before > job.first keeps the unsigned difference from wrapping.
    if (job.first < start || (before > job.first && before - job.first > g.ringSamples)) {
        job.status = MXL_ERR_OUT_OF_RANGE_TOO_LATE;
        return;
    }
    const uint8_t* data = r->base + g.dataOffset;
    const uint32_t channels = g.channels;
    // The remainder is taken once; the loop then wraps by comparison. As count is at most half the
    // ring, it wraps at most once.
    uint32_t frame = uint32_t(job.first % g.ringSamples);
    float* out = job.out;
    for (uint32_t i = 0; i < job.count; ++i) {
        const uint8_t* p = data + uint64_t(frame) * g.frameSize;
        if (g.format == MXL_AUDIO_FLOAT32) {
            for (uint32_t c = 0; c < channels; ++c) {
                float s;
                std::memcpy(&s, p + 4 * c, 4);
                *out++ = clampSample(s);
            }
        } else {
            // Needs no clamp: 24-bit values decode to between -1.0 and just under 1.0 and are
            // never NaN.
            for (uint32_t c = 0; c < channels; ++c) *out++ = decodeInt24(p + 3 * c);
        }
        if (++frame == g.ringSamples) frame = 0;
    }
    // Keeps the sample loads above from drifting past the second look at writeIndex. Without it
    // the check could use an old value while the copy already held newer frames.
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    const uint64_t after = loadRelaxed(&h->writeIndex);
    // The same test as before the copy, now catching a writer that reached the window's first
    // frame meanwhile.
    if (after > job.first && after - job.first > g.ringSamples) job.status = MXL_ERR_OUT_OF_RANGE_TOO_LATE;
}

} // namespace

extern "C" {

// Arguments, definition text and geometry are settled before a file exists. The file is then
// filled, marked ready, published under its final name, and handed to the writer, which is
// registered with the instance last.
mxlStatus mxlCreateAudioWriter(mxlInstance* instance, const mxlAudioDefinition* definition, uint32_t flags,
                               mxlAudioWriter** writer)
{
    if (!validInstance(instance) || definition == nullptr || writer == nullptr || flags != 0)
        return MXL_ERR_INVALID_ARG;
    *writer = nullptr;
    const auto id = canonicalFlowId(definition->id);
    if (!id) return MXL_ERR_INVALID_FLOW_ID;
    std::string groupId;
    if (definition->groupId != nullptr) {
        const auto group = canonicalFlowId(definition->groupId);
        if (!group) return MXL_ERR_INVALID_FLOW_ID;
        groupId = *group;
    }
    // A result above MXL_MAX_NAME_LENGTH means the text is too long; it is refused rather than
    // shortened.
    const size_t nameLength = boundedLength(definition->name, MXL_MAX_NAME_LENGTH);
    const size_t labelLength = boundedLength(definition->label, MXL_MAX_NAME_LENGTH);
    if (nameLength > MXL_MAX_NAME_LENGTH || labelLength > MXL_MAX_NAME_LENGTH) return MXL_ERR_INVALID_ARG;
    std::string json;
    try {
        json = buildAudioDefinitionJson(*definition, *id, groupId);
    } catch (...) {
        return MXL_ERR_UNKNOWN;
    }
    const auto geometry = computeAudioGeometry(definition->format, definition->channels, definition->sampleRate,
                                               definition->ringSamples, json.size());
    if (!geometry) return MXL_ERR_INVALID_ARG;
    const AudioGeometry& g = *geometry;

    // Allocated before the file is created, so running out of memory here leaves nothing on disk
    // to undo.
    std::unique_ptr<mxlAudioWriter> w(new (std::nothrow) mxlAudioWriter);
    if (w == nullptr) return MXL_ERR_UNKNOWN;
    w->instance = instance;
    w->id = *id;
    w->groupId = groupId;
    w->path = audioPath(instance->domain, *id);
    w->geometry = g;

    NewFlowFile file;
    if (const mxlStatus status = file.create(instance->domain, *id, "a", g.totalSize); status != MXL_STATUS_OK)
        return status;
    auto* h = reinterpret_cast<AudioHeader*>(file.base());
    std::memcpy(h->magic, AudioMagic, sizeof(AudioMagic));
    h->version = AudioFileVersion;
    h->headerSize = sizeof(AudioHeader);
    // Stays at this state until the header and definition are complete; FlowStateReady is stored
    // after them and before publish.
    h->state = FlowStateSettingUp;
    h->format = g.format;
    h->channels = g.channels;
    h->sampleRate = MXL_AUDIO_SAMPLE_RATE;
    h->ringSamples = g.ringSamples;
    h->frameSize = g.frameSize;
    h->defOffset = g.defOffset;
    h->defSize = g.defSize;
    h->dataOffset = g.dataOffset;
    h->dataSize = g.dataSize;
    h->totalSize = g.totalSize;
    h->createdTime = mxlGetTime();
    h->writerPid = int32_t(::getpid());
    std::memcpy(h->flowId, id->c_str(), MXL_FLOW_ID_LENGTH);
    if (!groupId.empty()) std::memcpy(h->groupId, groupId.c_str(), MXL_FLOW_ID_LENGTH);
    // The label stands in when the name is empty, and the copied length follows the same choice.
    // With neither present, the header's name is left untouched.
    const char* shownName = nameLength > 0 ? definition->name : definition->label;
    if (shownName != nullptr) std::memcpy(h->name, shownName, nameLength > 0 ? nameLength : labelLength);
    std::memcpy(file.base() + g.defOffset, json.data(), json.size());
    h->state = FlowStateReady;

    if (const mxlStatus status = file.publish(audioFileName(*id), AudioMagic); status != MXL_STATUS_OK)
        return status;
    // From here the mapping belongs to the writer, so a failed registration has to go through
    // destroyAudioWriter rather than a plain delete.
    file.release(*w);
    try {
        std::lock_guard lock(instance->mutex);
        instance->audioWriters.insert(w.get());
    } catch (...) {
        // Releasing the unique_ptr first avoids a second delete when it leaves scope.
        destroyAudioWriter(w.release());
        return MXL_ERR_UNKNOWN;
    }
    *writer = w.release();
    return MXL_STATUS_OK;
}

// Appends one batch of interleaved frames in a fixed order: announce the end in writeIndex, change
// the ring, then publish the end in headIndex. No lock is taken and the head is read and later
// stored, so calls on one writer must not overlap.
mxlStatus mxlAudioWriterWrite(mxlAudioWriter* writer, uint64_t first, uint32_t count, const float* samples)
{
    if (!validAudioWriter(writer)) return MXL_ERR_INVALID_FLOW_WRITER;
    const AudioGeometry& g = writer->geometry;
    // Half a ring is the limit for a read as well, so the newest window survives the next
    // adjoining batch. With a ring of 1000 and head 2000, a read of 500 starts at 1500; a batch
    // ending at 2500 is exactly one ring ahead and does not touch it.
    if (samples == nullptr || count < 1 || count > g.ringSamples / 2) return MXL_ERR_INVALID_ARG;
    if (!mappingIntact(writer->fd, writer->mapSize, false)) return MXL_ERR_DAMAGED_FLOW;
    AudioHeader* h = headerOf(writer);
    if (loadAcquire(&h->state) == FlowStateInvalid) return MXL_ERR_FLOW_INVALID;
    // Relaxed is enough because this writer is the one that stores the head.
    const uint64_t head = loadRelaxed(&h->headIndex);
    const uint64_t now = currentSampleIndex();
    // Samples before the head are already published and cannot be rewritten. The second test
    // guarantees first does not exceed the limit, so the subtraction in the third cannot wrap.
    if (first < head || first > now + MXL_MAX_AUDIO_HEAD_LEAD ||
        count > now + MXL_MAX_AUDIO_HEAD_LEAD - first)
        return MXL_ERR_INVALID_ARG;
    const uint64_t end = first + count;
    // Readers must see the batch's end before any frame of it changes; the fence keeps the frame
    // stores below from overtaking it.
    storeRelaxed(&h->writeIndex, end);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    uint8_t* data = writer->base + g.dataOffset;
    // Head 0 means nothing was written yet. The first batch may start at any permitted index;
    // startIndex records it so that readers refuse earlier samples instead of getting slots never
    // written.
    if (head == 0) {
        storeRelaxed(&h->startIndex, first);
    } else if (first > head) {
        // A gap reads as silence; only the part the ring still holds after this batch matters.
        const uint64_t from = first - head > g.ringSamples - count ? first - (g.ringSamples - count) : head;
        // With a ring of 1000, head 2000 and a batch of 100 at 5000, clearing starts at 4100: 900
        // silent frames plus the batch fill the ring once. A gap of 900 or less is cleared from
        // the head on. Zero bytes decode to 0.0 in both formats.
        for (uint64_t s = from; s < first; ++s)
            std::memset(data + (s % g.ringSamples) * g.frameSize, 0, g.frameSize);
    }
    const float* in = samples;
    for (uint64_t s = first; s < end; ++s) {
        uint8_t* p = data + (s % g.ringSamples) * g.frameSize;
        for (uint32_t c = 0; c < g.channels; ++c) {
            // Clamping comes before encoding because encodeInt24 relies on the range.
            const float v = clampSample(*in++);
            if (g.format == MXL_AUDIO_FLOAT32)
                std::memcpy(p + 4 * c, &v, 4);
            else
                encodeInt24(v, p + 3 * c);
        }
    }
    storeRelaxed(&h->headTime, mxlGetTime());
    // Must remain the last store: its release makes the frames, startIndex and headTime visible to
    // a reader that acquires this head. The head is one past the last written sample.
    storeRelease(&h->headIndex, end);
    return MXL_STATUS_OK;
}

mxlStatus mxlAudioWriterGetConfigInfo(mxlAudioWriter* writer, mxlAudioConfigInfo* info)
{
    if (!validAudioWriter(writer)) return MXL_ERR_INVALID_FLOW_WRITER;
    if (info == nullptr) return MXL_ERR_INVALID_ARG;
    // Answered from the writer's own copies, without touching the mapped file.
    fillAudioConfig(writer->id, writer->groupId, writer->geometry, *info);
    return MXL_STATUS_OK;
}

// A writer belonging to another instance is refused. Otherwise the handle is used up, even if the
// returned status from destroyAudioWriter is an error.
mxlStatus mxlRemoveAudioWriter(mxlInstance* instance, mxlAudioWriter* writer)
{
    if (!validInstance(instance)) return MXL_ERR_INVALID_ARG;
    if (!validAudioWriter(writer) || writer->instance != instance) return MXL_ERR_INVALID_FLOW_WRITER;
    {
        // The lock covers just the change to the set; the mapping is retired after it is dropped,
        // so other users of the instance do not wait for that.
        std::lock_guard lock(instance->mutex);
        instance->audioWriters.erase(writer);
    }
    return destroyAudioWriter(writer);
}

// Opens and validates the file, maps it at the size the geometry gives, and registers the reader
// with the instance. options must be null or empty.
mxlStatus mxlCreateAudioReader(mxlInstance* instance, const char* flowId, const char* options,
                               mxlAudioReader** reader)
{
    if (!validInstance(instance) || reader == nullptr || (options != nullptr && options[0] != '\0'))
        return MXL_ERR_INVALID_ARG;
    *reader = nullptr;
    const auto id = canonicalFlowId(flowId);
    if (!id) return MXL_ERR_INVALID_FLOW_ID;
    AudioFile file;
    mxlStatus status = openAudioFile(instance->domain, *id, file);
    if (status != MXL_STATUS_OK) return status;
    const size_t mapSize = file.geometry.totalSize;
    const uint8_t* base = nullptr;
    status = mapForReading(instance->domain, file.file, file.header.state, mapSize, base);
    if (status != MXL_STATUS_OK) return status;
    auto* r = new (std::nothrow) mxlAudioReader;
    // No reader owns the mapping and the descriptor yet, so both are undone by hand; once the
    // fields below are set, destroyAudioReader takes over that job.
    if (r == nullptr) {
        ::munmap(const_cast<uint8_t*>(base), mapSize);
        closeFlowFile(file.file);
        return MXL_ERR_UNKNOWN;
    }
    r->instance = instance;
    r->id = *id;
    // Can be read as a C string because validateAudioHeader has checked its terminator.
    r->groupId = file.header.groupId;
    r->path = audioPath(instance->domain, *id);
    r->fd = file.file.fd;
    r->dev = file.file.dev;
    r->ino = file.file.ino;
    r->base = base;
    r->mapSize = mapSize;
    r->geometry = file.geometry;
    try {
        std::lock_guard lock(instance->mutex);
        instance->audioReaders.insert(r);
    } catch (...) {
        destroyAudioReader(r);
        return MXL_ERR_UNKNOWN;
    }
    *reader = r;
    return MXL_STATUS_OK;
}

mxlStatus mxlReleaseAudioReader(mxlInstance* instance, mxlAudioReader* reader)
{
    if (!validInstance(instance)) return MXL_ERR_INVALID_ARG;
    if (!validAudioReader(reader) || reader->instance != instance) return MXL_ERR_INVALID_FLOW_READER;
    {
        std::lock_guard lock(instance->mutex);
        // Erased under the lock before destruction, so the instance's set never holds a freed
        // reader.
        instance->audioReaders.erase(reader);
    }
    destroyAudioReader(reader);
    return MXL_STATUS_OK;
}

mxlStatus mxlAudioReaderGetConfigInfo(mxlAudioReader* reader, mxlAudioConfigInfo* info)
{
    if (!validAudioReader(reader)) return MXL_ERR_INVALID_FLOW_READER;
    if (info == nullptr) return MXL_ERR_INVALID_ARG;
    fillAudioConfig(reader->id, reader->groupId, reader->geometry, *info);
    return MXL_STATUS_OK;
}

// Reports the index one past the newest sample, or 0 while nothing has been written.
mxlStatus mxlAudioReaderGetHead(mxlAudioReader* reader, uint64_t* head)
{
    if (!validAudioReader(reader)) return MXL_ERR_INVALID_FLOW_READER;
    if (head == nullptr) return MXL_ERR_INVALID_ARG;
    if (!mappingIntact(reader->fd, reader->mapSize, true)) return MXL_ERR_DAMAGED_FLOW;
    const AudioHeader* h = headerOf(reader);
    uint32_t state = 0;
    uint64_t value = 0;
    // The mapped memory is touched just inside this callback, which copies to locals; the tests on
    // those values follow once guarded has returned MXL_STATUS_OK.
    auto load = [&] {
        state = loadAcquire(&h->state);
        value = loadAcquire(&h->headIndex);
    };
    if (const mxlStatus status = guarded(*reader, load); status != MXL_STATUS_OK) return status;
    if (state == FlowStateInvalid) return MXL_ERR_FLOW_INVALID;
    if (goneAtBoundedRate(*reader, reader->nextGoneCheck)) return MXL_ERR_FLOW_INVALID;
    // Applies the same limit as readWindow, so a head reported here is not one that a read would
    // at once call damaged.
    if (value > currentSampleIndex() + MXL_MAX_AUDIO_HEAD_LEAD) return MXL_ERR_DAMAGED_FLOW;
    *head = value;
    return MXL_STATUS_OK;
}

// Two results matter: what guardedRead says about running the copy, and what readWindow left in
// job.status. The contents of out count only when both are MXL_STATUS_OK.
mxlStatus mxlAudioReaderRead(mxlAudioReader* reader, uint64_t first, uint32_t count, float* out)
{
    if (!validAudioReader(reader)) return MXL_ERR_INVALID_FLOW_READER;
    if (out == nullptr || count < 1 || count > reader->geometry.ringSamples / 2) return MXL_ERR_INVALID_ARG;
    if (!mappingIntact(reader->fd, reader->mapSize, true)) return MXL_ERR_DAMAGED_FLOW;
    WindowRead job{reader, first, count, out};
    if (const mxlStatus status = guardedRead(reader->base, reader->mapSize, readWindow, &job); status != MXL_STATUS_OK)
        return status;
    // A window still to come may never arrive if the flow is gone, so that case ends the caller's
    // waiting. Other results skip this check, and samples still in the ring stay readable.
    if (job.status == MXL_ERR_OUT_OF_RANGE_TOO_EARLY && flowGone(*reader)) return MXL_ERR_FLOW_INVALID;
    return job.status;
}

// Takes the head and then reads the count samples before it. The writer may move on between the
// two steps, so the window can be slightly behind the newest sample, or be reported too late if it
// was overwritten. out and count are checked by mxlAudioReaderRead.
mxlStatus mxlAudioReaderReadLatest(mxlAudioReader* reader, uint32_t count, float* out, uint64_t* first)
{
    if (!validAudioReader(reader)) return MXL_ERR_INVALID_FLOW_READER;
    if (first == nullptr) return MXL_ERR_INVALID_ARG;
    uint64_t head = 0;
    if (const mxlStatus status = mxlAudioReaderGetHead(reader, &head); status != MXL_STATUS_OK) return status;
    // Also keeps head - count from wrapping: head 300 with count 480 returns too early instead of
    // asking for a huge index.
    if (head < count) return MXL_ERR_OUT_OF_RANGE_TOO_EARLY;
    const mxlStatus status = mxlAudioReaderRead(reader, head - count, count, out);
    // Set only on success, so first never names a window that was not delivered.
    if (status == MXL_STATUS_OK) *first = head - count;
    return status;
}

mxlStatus mxlGetAudioFlowDef(mxlInstance* instance, const char* flowId, char* buffer, size_t* size)
{
    if (!validInstance(instance) || size == nullptr) return MXL_ERR_INVALID_ARG;
    const auto id = canonicalFlowId(flowId);
    if (!id) return MXL_ERR_INVALID_FLOW_ID;
    AudioFile file;
    mxlStatus status = openAudioFile(instance->domain, *id, file);
    if (status != MXL_STATUS_OK) return status;
    // Offset and size come from the validated geometry. The file is closed below whether or not
    // this succeeds.
    status = readDefinition(instance->domain, file.file, file.header.state, file.geometry.defOffset,
                            file.geometry.defSize, buffer, size);
    ErrnoKeeper keep;
    closeFlowFile(file.file);
    return status;
}

mxlStatus mxlInspectAudioFlow(mxlInstance* instance, const char* flowId, mxlAudioSummary* summary)
{
    if (!validInstance(instance) || summary == nullptr) return MXL_ERR_INVALID_ARG;
    const auto id = canonicalFlowId(flowId);
    if (!id) return MXL_ERR_INVALID_FLOW_ID;
    AudioFile file;
    mxlStatus status = openAudioFile(instance->domain, *id, file);
    if (status != MXL_STATUS_OK) return status;
    // Checked before summary is touched, so a refused flow leaves the caller's structure as it
    // was.
    status = checkFlowOwner(instance->domain, file.file);
    if (status == MXL_STATUS_OK) {
        std::memset(summary, 0, sizeof(*summary));
        std::memcpy(summary->id, id->c_str(), MXL_FLOW_ID_LENGTH);
        std::memcpy(summary->groupId, file.header.groupId, MXL_FLOW_ID_LENGTH);
        // Copying one byte less than the array leaves the last zero from the memset as terminator.
        std::memcpy(summary->name, file.header.name, sizeof(summary->name) - 1);
        summary->channels = file.geometry.channels;
        summary->format = file.geometry.format;
        // The head as it stood when the file was opened; an active writer may have passed it
        // already.
        summary->headIndex = file.header.headIndex;
        // Takes both signs: a header marked ready and a writer still found alive through the
        // descriptor. A ready state alone can be left behind by a process that ended.
        summary->live = file.header.state == FlowStateReady && writerAlive(file.file.fd) ? 1 : 0;
    }
    closeFlowFile(file.file);
    return status;
}

// Picks out audio flows by the suffix that audioFileName appends, and hands visit and user on
// unchanged.
mxlStatus mxlForEachAudioFlow(mxlInstance* instance, mxlFlowVisitor visit, void* user)
{
    if (!validInstance(instance) || visit == nullptr) return MXL_ERR_INVALID_ARG;
    return forEachFlowFile(instance->domain, AudioFileSuffix, visit, user);
}

} // extern "C"
