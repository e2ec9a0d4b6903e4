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

// A file handle opened for the check and closed on every way out.
class Handle {
 public:
  explicit Handle(FileOptions* options) : options_(options) {}
  // Handle value 0 stands for "not open", so a failed OpenFile that leaves it at 0 causes no
  // close.
  ~Handle() {
    if (handle_ != 0) (void)CloseFile(&handle_, options_);
  }
  // A copy would close the same handle a second time.
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  uint32_t* out() { return &handle_; }
  uint32_t get() const { return handle_; }

 private:
  FileOptions* options_;
  uint32_t handle_ = 0;
};

// Accepts 0x21 to 0x7E, which leaves out the space, control bytes and everything beyond ASCII. The
// parameter is unsigned so that a high byte does not turn negative and change the comparison.
bool NameCharOk(uint8_t c) { return c > 0x20 && c < 0x7F; }

// Type letters of the dBASE family and the engine's binary integer types.
bool KnownType(uint8_t type) {
  // strchr also finds the string's own terminator, so type 0 must be excluded first. The match is
  // case-sensitive: 'C' is known, 'c' is not.
  return type != 0 && std::strchr("CNFDLMBGPYTI@+OV0345678", type) != nullptr;
}

// One data file's check: each step reports what it finds; a step that
// finds the file too damaged to read further says so through `go_on`, and
// the check ends there.
class DataCheck {
 public:
  DataCheck(const char* name, Reporter* r, FileOptions* options)
      : name_(name), r_(r), options_(options), h_(options) {}
  Rc Run();

 private:
  Rc ReadHeader(bool* go_on);
  Rc ReadDescriptors(bool* go_on);
  // The descriptors one by one, then their lengths against the record
  // length; false when the record length cannot be trusted.
  bool CheckFields();
  uint32_t CheckField(uint32_t i);
  void CheckFieldName(uint32_t i, const FieldDescriptor& field, const char* shown);
  Rc CheckSizeAndEnd();
  Rc CheckDeletionMarks();

  const char* name_;
  Reporter* r_;
  FileOptions* options_;
  Handle h_;
  uint32_t size_ = 0;
  DataHeader header_{};
  uint32_t header_length_ = 0;
  uint32_t described_ = 0;  // header bytes up to the terminator's
  uint32_t record_length_ = 0;
  uint32_t field_count_ = 0;
  // Holds the file from offset 32 up to the header length, so a file offset becomes an index here
  // by subtracting sizeof(DataHeader).
  std::vector<uint8_t> descriptors_;
  uint32_t whole_ = 0;  // whole records in the file
};

// The order matters: each step relies on members the earlier ones filled or vetted. CheckFields
// rules out a record length of 0 before CheckSizeAndEnd divides by it, and CheckSizeAndEnd sets
// whole_ for CheckDeletionMarks. Ending early still returns kOk, because the damage has already
// been reported; only failures to open, read or allocate come back as codes.
Rc DataCheck::Run() {
  KES_RETURN_IF_ERROR(OpenFile(name_, kCheckOpenMode, h_.out(), options_));
  bool go_on = false;
  KES_RETURN_IF_ERROR(ReadHeader(&go_on));
  if (!go_on) return kOk;
  KES_RETURN_IF_ERROR(ReadDescriptors(&go_on));
  if (!go_on || !CheckFields()) return kOk;
  KES_RETURN_IF_ERROR(CheckSizeAndEnd());
  return CheckDeletionMarks();
}

Rc DataCheck::ReadHeader(bool* go_on) {
  *go_on = false;
  const char* name = name_;
  KES_RETURN_IF_ERROR(LengthFile(h_.get(), &size_, options_));
  if (size_ < sizeof(DataHeader)) {
    r_->Report(KES_CHECK_DATA_HEADER, KES_ERROR_HANDLE_EOF, name, KES_AT_FILE, 0,
               "the file has %u bytes, fewer than the 32 of a header", size_);
    return kOk;
  }
  KES_RETURN_IF_ERROR(ReadAt(h_.get(), 0, &header_, sizeof header_, options_));
  header_length_ = header_.headerLength;
  record_length_ = header_.recordLength;
  // Neither mark ends the check, and both can be reported for the same header.
  if (header_.updateFlags & DATA_UPDATE_UNFINISHED) {
    r_->Report(KES_CHECK_UNFINISHED, DBE_UNFINISHED_UPDATE, name, KES_AT_OFFSET, 14,
               "the header carries the unfinished-update mark of the data file");
  }
  if (header_.updateFlags & DATA_MEMO_UPDATE_UNFINISHED) {
    r_->Report(KES_CHECK_UNFINISHED, DBE_UNFINISHED_UPDATE, name, KES_AT_OFFSET, 14,
               "the header carries the unfinished-update mark of the memo file");
  }
  // The descriptors end at the terminator; only a Visual FoxPro table has
  // its backlink area between that and the records.
  const uint32_t backlink = IsVisualFoxPro(header_.version) ? kVisualFoxProBacklink : 0;
  // For a Visual FoxPro header of 360 bytes this is 360 - 263 = 97, which makes two fields. A
  // header shorter than the backlink wraps around here, but the first test below catches it before
  // described_ is used.
  described_ = header_length_ - backlink;
  if (header_length_ < kMinHeaderLength + backlink || (described_ - 33) % kDescriptorSize != 0) {
    r_->Report(KES_CHECK_DATA_HEADER, DBE_BAD_FIELD_COUNT, name, KES_AT_OFFSET, 8,
               backlink != 0 ? "header length %u is not 32 x fields + 33 + 263"
                             : "header length %u is not 32 x fields + 33",
               header_length_);
    return kOk;
  }
  field_count_ = (described_ - 33) / kDescriptorSize;
  // Too many fields is reported without stopping, since the descriptors are still evenly spaced
  // and can be read.
  if (field_count_ > DATA_MAX_FIELDS) {
    r_->Report(KES_CHECK_DATA_HEADER, DBE_BAD_FIELD_COUNT, name, KES_AT_OFFSET, 8,
               "header length %u declares %u fields, more than %u", header_length_, field_count_,
               DATA_MAX_FIELDS);
  }
  // Past this point size_ is at least header_length_. Both the descriptor read and the subtraction
  // in CheckSizeAndEnd depend on that.
  if (size_ < header_length_) {
    r_->Report(KES_CHECK_DATA_SIZE, KES_ERROR_HANDLE_EOF, name, KES_AT_FILE, 0,
               "the file has %u bytes but its header and %u field descriptors take %u", size_,
               field_count_, header_length_);
    return kOk;
  }
  *go_on = true;
  return kOk;
}

Rc DataCheck::ReadDescriptors(bool* go_on) {
  *go_on = false;
  try {
    descriptors_.resize(header_length_ - sizeof(DataHeader));
  } catch (const std::bad_alloc&) {
    return KES_ERROR_NOT_ENOUGH_MEMORY;
  }
  KES_RETURN_IF_ERROR(ReadAt(h_.get(), sizeof(DataHeader), descriptors_.data(),
                             static_cast<uint32_t>(descriptors_.size()), options_));
  // described_ - 1 is the terminator's file offset. With two fields that is 96, index 64 in
  // descriptors_. A wrong byte does not end the check, because the field count comes from the
  // header length and not from finding the terminator.
  const uint8_t terminator = descriptors_[described_ - 1 - sizeof(DataHeader)];
  if (terminator != DATA_END_OF_DESCRIPTORS) {
    r_->Report(KES_CHECK_DATA_HEADER, DBE_BAD_FIELD_COUNT, name_, KES_AT_OFFSET, described_ - 1,
               "byte 0x%02X instead of 0x0D after the last field descriptor", terminator);
  }
  *go_on = true;
  return kOk;
}

// Say the fields take 18 bytes, 19 with the deletion mark. A record length of 18 cannot hold them
// and ends the check; 25 is reported, but records can still be stepped through at that length, so
// the check goes on.
bool DataCheck::CheckFields() {
  uint32_t sum = 0;
  for (uint32_t i = 0; i < field_count_; ++i) sum += CheckField(i);
  if (record_length_ == 0 || sum + 1 > record_length_) {
    r_->Report(KES_CHECK_DATA_HEADER, DBE_BAD_RECORD_LENGTH, name_, KES_AT_OFFSET, 10,
               "record length %u but the fields take %u bytes and the deletion mark 1",
               record_length_, sum);
    return false;
  }
  if (sum + 1 != record_length_) {
    r_->Report(KES_CHECK_DATA_HEADER, DBE_BAD_RECORD_LENGTH, name_, KES_AT_OFFSET, 10,
               "record length %u but the fields and the deletion mark take %u", record_length_,
               sum + 1);
  }
  return true;
}

// Checks descriptor i and answers its length.
uint32_t DataCheck::CheckField(uint32_t i) {
  // Copied out of the byte buffer so the fields can be read without concern for alignment.
  FieldDescriptor field;
  std::memcpy(&field, descriptors_.data() + i * kDescriptorSize, sizeof field);
  const uint32_t number = i + 1;
  const uint32_t length = DataFieldLength(field);
  // At most 10 of the 12 zeroed bytes are filled, so the text is always terminated. Bytes that
  // fail NameCharOk appear as '?', which keeps control characters out of the messages.
  char shown[12] = {};
  for (size_t c = 0; c < 10 && field.name[c] != '\0'; ++c) {
    shown[c] = NameCharOk(static_cast<uint8_t>(field.name[c])) ? field.name[c] : '?';
  }
  CheckFieldName(i, field, shown);
  if (!KnownType(field.type)) {
    r_->Report(KES_CHECK_DATA_FIELD, 0, name_, KES_AT_FIELD, number,
               "field %u (%s) has the unknown type byte 0x%02X", number, shown, field.type);
  }
  if (length == 0) {
    r_->Report(KES_CHECK_DATA_FIELD, DBE_BAD_FIELD_LENGTH, name_, KES_AT_FIELD, number,
               "field %u (%s) has length 0", number, shown);
  }
  // The length is returned even after a report, so one bad descriptor does not keep the others
  // from being summed.
  return length;
}

void DataCheck::CheckFieldName(uint32_t i, const FieldDescriptor& field, const char* shown) {
  const uint32_t number = i + 1;
  size_t name_length = 0;
  while (name_length < 11 && field.name[name_length] != '\0') ++name_length;
  if (name_length == 0) {
    r_->Report(KES_CHECK_DATA_FIELD, 0, name_, KES_AT_FIELD, number, "field %u has no name",
               number);
    return;
  }
  // The count stops at 11, the size of the name array, so 11 means that no terminator was found.
  if (name_length > 10) {
    r_->Report(KES_CHECK_DATA_FIELD, 0, name_, KES_AT_FIELD, number,
               "the name of field %u is not terminated within 10 characters", number);
    return;
  }
  for (size_t c = 0; c < name_length; ++c) {
    if (!NameCharOk(static_cast<uint8_t>(field.name[c]))) {
      r_->Report(KES_CHECK_DATA_FIELD, 0, name_, KES_AT_FIELD, number,
                 "the name of field %u (%s) holds byte 0x%02X", number, shown,
                 static_cast<uint8_t>(field.name[c]));
      // One report per name is enough; further bad bytes in it are not listed.
      break;
    }
  }
  // Looking only at earlier fields reports a clash once, at the later field. If three fields share
  // a name, the second and the third are each reported against the first.
  for (uint32_t j = 0; j < i; ++j) {
    const char* other = reinterpret_cast<const char*>(descriptors_.data() + j * kDescriptorSize);
    // The name is the first member of a descriptor, so its start serves as the name. Case is
    // ignored, so "Name" and "NAME" clash, and the limit of 11 keeps the comparison inside the
    // array.
    if (strncasecmp(other, field.name, 11) == 0) {
      r_->Report(KES_CHECK_DATA_FIELD, 0, name_, KES_AT_FIELD, number,
                 "fields %u and %u are both named %s", j + 1, number, shown);
      break;
    }
  }
}

// Records against the file's size, and the end-of-file byte.
Rc DataCheck::CheckSizeAndEnd() {
  const char* name = name_;
  const uint32_t data_bytes = size_ - header_length_;
  whole_ = data_bytes / record_length_;
  const uint32_t whole = whole_;
  const uint32_t rest = data_bytes % record_length_;
  const uint32_t count = header_.recordCount;
  // Padding another tool left after the end-of-file byte is no records.
  bool matches = false;
  KES_RETURN_IF_ERROR(RecordCountMatchesLength(h_.get(), header_, size_, options_, &matches));
  // A count that fits the length although more whole records would fit means the surplus is
  // padding, not appended records.
  const bool padded = matches && count < whole;
  // When the counts disagree, the place where the records end is in doubt, so this case and the
  // next return without looking for the end-of-file byte.
  if (count > whole) {
    r_->Report(KES_CHECK_DATA_SIZE, KES_ERROR_HANDLE_EOF, name, KES_AT_RECORD, whole + 1,
               "the header counts %u records but the file holds %u whole ones", count, whole);
    return kOk;
  }
  if (count < whole && !padded) {
    r_->Report(KES_CHECK_DATA_SIZE, 0, name, KES_AT_RECORD, count + 1,
               "the file holds %u whole records but the header counts %u (records appended "
               "after the last header write)",
               whole, count);
    return kOk;
  }
  // count is no larger than whole here, so the sum stays within size_ and cannot overflow. With a
  // header of 97 and 5 records of 20 bytes, the end-of-file byte belongs at offset 197.
  const uint32_t end = header_length_ + count * record_length_;
  // A file that stops exactly at the last record has no byte to read at `end`. Beyond this test
  // there is at least one, from the remainder or from the padding.
  if (rest == 0 && !padded) {
    r_->Report(KES_CHECK_DATA_END, 0, name, KES_AT_OFFSET, end,
               "no end-of-file byte after the last record");
    return kOk;
  }
  uint8_t last = 0;
  KES_RETURN_IF_ERROR(ReadAt(h_.get(), end, &last, 1, options_));
  if (last != DATA_END_OF_FILE) {
    r_->Report(KES_CHECK_DATA_END, 0, name, KES_AT_OFFSET, end,
               "byte 0x%02X instead of the end-of-file byte 0x1A after the last record", last);
  }
  // A remainder of 1 is the end-of-file byte itself. The number reported for a larger remainder
  // includes that first byte.
  if (rest > 1 && !padded) {
    r_->Report(KES_CHECK_DATA_SIZE, 0, name, KES_AT_OFFSET, end,
               "%u bytes after the last record, a partial record", rest);
  }
  return kOk;
}

// Deletion marks of the records counted and present.
Rc DataCheck::CheckDeletionMarks() {
  const uint32_t count = header_.recordCount;
  // Using the smaller count keeps the scan inside the file when the header counts too many
  // records, and leaves uncounted records alone when it counts too few.
  const uint32_t records = count < whole_ ? count : whole_;
  return ScanRecords(h_.get(), header_, records, options_,
                     [&](uint32_t number, const uint8_t* image, bool* stop) -> Rc {
                       const uint8_t mark = image[0];
                       // A bad mark does not end the scan unless the hook asks for it, so a header
                       // out of step with its records can yield a report for many of them.
                       if (mark != ' ' && mark != '*') {
                         *stop = r_->Report(KES_CHECK_DATA_RECORD, 0, name_, KES_AT_RECORD, number,
                                            "record %u starts with 0x%02X, neither the live mark "
                                            "' ' nor the deleted mark '*' (records out of step "
                                            "with the header?)",
                                            number, mark) != kOk;
                       }
                       return kOk;
                     });
}

}  // namespace

// kOk means only that the check ran; the problems found are in the reporter, and RunCheck turns
// them into the exported result.
Rc CheckDataFile(const char* name, Reporter* r, FileOptions* options) {
  DataCheck check(name, r, options);
  return check.Run();
}

}  // namespace kes
