// The data file check: reads the header and descriptors as bytes (not
// through the open, which refuses some of what is reported here), then the
// records in large batches for their deletion marks, and compares the
// record count with the file's size.
#include <cstring>
#include <vector>

#include "check/check.h"
#include "data/data_format.h"
#include "os/services.h"

namespace kes {
namespace {

constexpr uint32_t kBatchBytes = 1u << 16;

// A file handle opened for the check and closed on every way out.
class Handle {
 public:
  explicit Handle(FileOptions* options) : options_(options) {}
  ~Handle() {
    if (handle_ != 0) (void)CloseFile(&handle_, options_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  uint32_t* out() { return &handle_; }
  uint32_t get() const { return handle_; }

 private:
  FileOptions* options_;
  uint32_t handle_ = 0;
};

bool NameCharOk(uint8_t c) { return c > 0x20 && c < 0x7F; }

// Type letters of the dBASE family and the engine's binary integer types.
bool KnownType(uint8_t type) {
  return type != 0 && std::strchr("CNFDLMBGPYTI@+OV0345678", type) != nullptr;
}

}  // namespace

Rc CheckDataFile(const char* name, Reporter* r, FileOptions* options) {
  Handle h(options);
  KES_RETURN_IF_ERROR(OpenFile(name, kCheckOpenMode, h.out(), options));
  uint32_t size = 0;
  KES_RETURN_IF_ERROR(LengthFile(h.get(), &size, options));
  if (size < sizeof(DataHeader)) {
    r->Report(KES_CHECK_DATA_HEADER, KES_ERROR_HANDLE_EOF, name, KES_AT_FILE, 0,
              "the file has %u bytes, fewer than the 32 of a header", size);
    return kOk;
  }
  DataHeader header{};
  KES_RETURN_IF_ERROR(ReadAt(h.get(), 0, &header, sizeof header, options));
  const uint32_t header_length = header.headerLength;
  const uint32_t record_length = header.recordLength;
  if (header.updateFlags & DATA_UPDATE_UNFINISHED) {
    r->Report(KES_CHECK_UNFINISHED, DBE_UNFINISHED_UPDATE, name, KES_AT_OFFSET, 14,
              "the header carries the unfinished-update mark of the data file");
  }
  if (header.updateFlags & DATA_MEMO_UPDATE_UNFINISHED) {
    r->Report(KES_CHECK_UNFINISHED, DBE_UNFINISHED_UPDATE, name, KES_AT_OFFSET, 14,
              "the header carries the unfinished-update mark of the memo file");
  }
  // The descriptors end at the terminator; only a Visual FoxPro table has
  // its backlink area between that and the records.
  const uint32_t backlink = IsVisualFoxPro(header.version) ? kVisualFoxProBacklink : 0;
  const uint32_t described = header_length - backlink;
  if (header_length < kMinHeaderLength + backlink || (described - 33) % kDescriptorSize != 0) {
    r->Report(KES_CHECK_DATA_HEADER, DBE_BAD_FIELD_COUNT, name, KES_AT_OFFSET, 8,
              backlink != 0 ? "header length %u is not 32 x fields + 33 + 263"
                            : "header length %u is not 32 x fields + 33",
              header_length);
    return kOk;
  }
  const uint32_t field_count = (described - 33) / kDescriptorSize;
  if (field_count > DATA_MAX_FIELDS) {
    r->Report(KES_CHECK_DATA_HEADER, DBE_BAD_FIELD_COUNT, name, KES_AT_OFFSET, 8,
              "header length %u declares %u fields, more than %u", header_length, field_count,
              DATA_MAX_FIELDS);
  }
  if (size < header_length) {
    r->Report(KES_CHECK_DATA_SIZE, KES_ERROR_HANDLE_EOF, name, KES_AT_FILE, 0,
              "the file has %u bytes but its header and %u field descriptors take %u", size,
              field_count, header_length);
    return kOk;
  }

  std::vector<uint8_t> descriptors;
  try {
    descriptors.resize(header_length - sizeof(DataHeader));
  } catch (const std::bad_alloc&) {
    return KES_ERROR_NOT_ENOUGH_MEMORY;
  }
  KES_RETURN_IF_ERROR(ReadAt(h.get(), sizeof(DataHeader), descriptors.data(),
                             static_cast<uint32_t>(descriptors.size()), options));
  const uint8_t terminator = descriptors[described - 1 - sizeof(DataHeader)];
  if (terminator != DATA_END_OF_DESCRIPTORS) {
    r->Report(KES_CHECK_DATA_HEADER, DBE_BAD_FIELD_COUNT, name, KES_AT_OFFSET, described - 1,
              "byte 0x%02X instead of 0x0D after the last field descriptor", terminator);
  }
  uint32_t sum = 0;
  for (uint32_t i = 0; i < field_count; ++i) {
    FieldDescriptor field;
    std::memcpy(&field, descriptors.data() + i * kDescriptorSize, sizeof field);
    const uint32_t number = i + 1;
    const uint32_t length = DataFieldLength(field);
    size_t name_length = 0;
    while (name_length < 11 && field.name[name_length] != '\0') ++name_length;
    char shown[12] = {};
    for (size_t c = 0; c < name_length && c < 10; ++c) {
      shown[c] = NameCharOk(static_cast<uint8_t>(field.name[c])) ? field.name[c] : '?';
    }
    if (name_length == 0) {
      r->Report(KES_CHECK_DATA_FIELD, 0, name, KES_AT_FIELD, number, "field %u has no name",
                number);
    } else if (name_length > 10) {
      r->Report(KES_CHECK_DATA_FIELD, 0, name, KES_AT_FIELD, number,
                "the name of field %u is not terminated within 10 characters", number);
    } else {
      for (size_t c = 0; c < name_length; ++c) {
        if (!NameCharOk(static_cast<uint8_t>(field.name[c]))) {
          r->Report(KES_CHECK_DATA_FIELD, 0, name, KES_AT_FIELD, number,
                    "the name of field %u (%s) holds byte 0x%02X", number, shown,
                    static_cast<uint8_t>(field.name[c]));
          break;
        }
      }
      for (uint32_t j = 0; j < i; ++j) {
        const char* other = reinterpret_cast<const char*>(descriptors.data() + j * kDescriptorSize);
        if (strncasecmp(other, field.name, 11) == 0) {
          r->Report(KES_CHECK_DATA_FIELD, 0, name, KES_AT_FIELD, number,
                    "fields %u and %u are both named %s", j + 1, number, shown);
          break;
        }
      }
    }
    if (!KnownType(field.type)) {
      r->Report(KES_CHECK_DATA_FIELD, 0, name, KES_AT_FIELD, number,
                "field %u (%s) has the unknown type byte 0x%02X", number, shown, field.type);
    }
    if (length == 0) {
      r->Report(KES_CHECK_DATA_FIELD, DBE_BAD_FIELD_LENGTH, name, KES_AT_FIELD, number,
                "field %u (%s) has length 0", number, shown);
    }
    sum += length;
  }
  if (record_length == 0 || sum + 1 > record_length) {
    r->Report(KES_CHECK_DATA_HEADER, DBE_BAD_RECORD_LENGTH, name, KES_AT_OFFSET, 10,
              "record length %u but the fields take %u bytes and the deletion mark 1",
              record_length, sum);
    return kOk;
  }
  if (sum + 1 != record_length) {
    r->Report(KES_CHECK_DATA_HEADER, DBE_BAD_RECORD_LENGTH, name, KES_AT_OFFSET, 10,
              "record length %u but the fields and the deletion mark take %u", record_length,
              sum + 1);
  }

  // Records against the file's size.
  const uint32_t data_bytes = size - header_length;
  const uint32_t whole = data_bytes / record_length;
  const uint32_t rest = data_bytes % record_length;
  const uint32_t count = header.recordCount;
  // Padding another tool left after the end-of-file byte is no records.
  bool matches = false;
  KES_RETURN_IF_ERROR(RecordCountMatchesLength(h.get(), header, size, options, &matches));
  const bool padded = matches && count < whole;
  if (count > whole) {
    r->Report(KES_CHECK_DATA_SIZE, KES_ERROR_HANDLE_EOF, name, KES_AT_RECORD, whole + 1,
              "the header counts %u records but the file holds %u whole ones", count, whole);
  } else if (count < whole && !padded) {
    r->Report(KES_CHECK_DATA_SIZE, 0, name, KES_AT_RECORD, count + 1,
              "the file holds %u whole records but the header counts %u (records appended "
              "after the last header write)",
              whole, count);
  } else {
    const uint32_t end = header_length + count * record_length;
    uint8_t last = 0;
    if (rest == 0 && !padded) {
      r->Report(KES_CHECK_DATA_END, 0, name, KES_AT_OFFSET, end,
                "no end-of-file byte after the last record");
    } else {
      KES_RETURN_IF_ERROR(ReadAt(h.get(), end, &last, 1, options));
      if (last != DATA_END_OF_FILE) {
        r->Report(KES_CHECK_DATA_END, 0, name, KES_AT_OFFSET, end,
                  "byte 0x%02X instead of the end-of-file byte 0x1A after the last record", last);
      }
      if (rest > 1 && !padded) {
        r->Report(KES_CHECK_DATA_SIZE, 0, name, KES_AT_OFFSET, end,
                  "%u bytes after the last record, a partial record", rest);
      }
    }
  }

  // Deletion marks of the records counted and present.
  const uint32_t records = count < whole ? count : whole;
  const uint32_t per_batch = kBatchBytes / record_length > 0 ? kBatchBytes / record_length : 1;
  std::vector<uint8_t> batch;
  try {
    batch.resize(static_cast<size_t>(per_batch) * record_length);
  } catch (const std::bad_alloc&) {
    return KES_ERROR_NOT_ENOUGH_MEMORY;
  }
  for (uint32_t first = 0; first < records; first += per_batch) {
    const uint32_t n = records - first < per_batch ? records - first : per_batch;
    KES_RETURN_IF_ERROR(ReadAt(h.get(), header_length + first * record_length, batch.data(),
                               n * record_length, options));
    for (uint32_t i = 0; i < n; ++i) {
      const uint8_t mark = batch[static_cast<size_t>(i) * record_length];
      if (mark != ' ' && mark != '*') {
        if (r->Report(KES_CHECK_DATA_RECORD, 0, name, KES_AT_RECORD, first + i + 1,
                      "record %u starts with 0x%02X, neither the live mark ' ' nor the deleted "
                      "mark '*' (records out of step with the header?)",
                      first + i + 1, mark) != kOk) {
          return kOk;
        }
      }
    }
  }
  return kOk;
}

}  // namespace kes
