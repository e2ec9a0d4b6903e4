/*
 * A small program that uses kesdb32 the way an application does: it creates
 * a dBASE data file with a memo file, an IX4 index on the customer's name,
 * adds records together with their keys, stores a memo value, and lists the
 * table in key order.
 *
 *   kes_example [directory]      (default: ./kesdb-demo)
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kesdb32.h"

#define CHECK(what, call)                                     \
  do {                                                        \
    uint32_t rc_ = (call);                                    \
    if (rc_ != 0) {                                           \
      fprintf(stderr, "%s failed with code %u\n", what, rc_); \
      return 1;                                               \
    }                                                         \
  } while (0)

/* Record layout: deletion mark, NAME C(20), CITY C(15), NOTES M(10). */
enum { kName = 1, kCity = 21, kNotes = 36, kRecordLength = 46 };

static void SetField(char* record, int offset, int width, const char* text) {
  size_t n = strlen(text);
  memset(record + offset, ' ', (size_t)width);
  memcpy(record + offset, text, n < (size_t)width ? n : (size_t)width);
}

static FieldDescriptor Field(const char* name, char type, uint8_t length) {
  FieldDescriptor f;
  memset(&f, 0, sizeof f);
  strncpy(f.name, name, 10);
  f.type = (uint8_t)type;
  f.length = length;
  return f;
}

int main(int argc, char** argv) {
  const char* dir = argc > 1 ? argv[1] : "kesdb-demo";
  char data_path[512], memo_path[512], index_path[512];
  snprintf(data_path, sizeof data_path, "%s/customers.dbf", dir);
  snprintf(memo_path, sizeof memo_path, "%s/customers.DBT", dir);
  snprintf(index_path, sizeof index_path, "%s/customers.ix4", dir);

  uint32_t rc = 0;
  printf("kesdb32 %s\n", (const char*)KesGetVar(VAR_BUILD_ID, &rc));
  (void)KesCreateDir(dir); /* fine if it exists */
  (void)KesDeleteFile(data_path, NULL);
  (void)KesDeleteFile(memo_path, NULL);
  (void)KesDeleteFile(index_path, NULL);

  /* A data file with a memo file (version 0x8B). */
  FieldDescriptor fields[3];
  fields[0] = Field("NAME", 'C', 20);
  fields[1] = Field("CITY", 'C', 15);
  fields[2] = Field("NOTES", 'M', 10);
  CHECK("create data file", KesDataCreateFile(0x8B, 3, fields, data_path, 0, NULL));

  DataControlBlock* dcb = calloc(1, KES_DCB_SIZE(3));
  if (dcb == NULL) return 1;
  dcb->openMode = 0x42; /* read-write, deny none */
  dcb->fieldCount = 3;
  dcb->fileName = data_path;
  CHECK("open data file", KesDataOpenFile(dcb, 0));

  /* An index on the upper-cased name, ordered by the locale's collation. */
  char expression[] = "UPPER(NAME)";
  CHECK("create index", KesIx4CreateFile(1024, KEYTYPE_COLLATED, 0, 0, NULL, expression, dcb,
                                         index_path, NULL, 0, NULL));
  IndexControlBlock* icb = calloc(1, KES_ICB_SIZE(1024));
  if (icb == NULL) return 1;
  icb->dataFile = dcb;
  icb->fileName = index_path;
  icb->openMode = 0x42;
  icb->header.nodeSize = 1024;
  CHECK("open index", KesIx4OpenFile(icb, 0));

  static const char* const kCustomers[][2] = {
      {"Zoe Keller", "Zurich"}, {"adam Smith", "London"}, {"Marie Curie", "Paris"},
      {"Bjorn Berg", "Oslo"},   {"eve Adams", "Boston"},
  };
  char record[kRecordLength + 1];
  char key[IX4_MAX_KEY_LENGTH + 1];
  for (size_t i = 0; i < sizeof kCustomers / sizeof kCustomers[0]; ++i) {
    memset(record, ' ', kRecordLength);
    SetField(record, kName, 20, kCustomers[i][0]);
    SetField(record, kCity, 15, kCustomers[i][1]);
    if (i == 2) {
      /* A memo value; the record refers to it by its first block number. */
      const char note[] = "Two Nobel prizes: physics 1903, chemistry 1911.";
      uint32_t block = 0;
      CHECK("add memo", KesMemoAdd(dcb, sizeof note - 1, sizeof note - 1, note, &block, 0));
      char digits[11];
      snprintf(digits, sizeof digits, "%10u", block);
      memcpy(record + kNotes, digits, 10);
    }
    uint32_t recno = 0, status = 0;
    CHECK("insert", KesIx4Insert(icb, key, &recno, record, &status));
  }

  printf("%u customers in name order:\n", dcb->header.recordCount);
  uint32_t recno = 0;
  rc = KesIx4GetFirst(icb, key, &recno, record);
  while (rc == 0) {
    record[kRecordLength] = '\0';
    printf("  #%u  %.20s %.15s", recno, record + kName, record + kCity);
    char digits[11];
    memcpy(digits, record + kNotes, 10);
    digits[10] = '\0';
    uint32_t block = (uint32_t)strtoul(digits, NULL, 10);
    if (block != 0) {
      char note[256];
      uint32_t count = sizeof note - 1;
      CHECK("read memo", KesMemoGet(dcb, block, 0, &count, note));
      note[count] = '\0';
      printf("  note: %s", note);
    }
    printf("\n");
    rc = KesIx4GetNext(icb, key, &recno, record);
  }
  if (rc != DBE_END_OF_INDEX) {
    fprintf(stderr, "walk failed with code %u\n", rc);
    return 1;
  }

  CHECK("close index", KesIx4CloseFile(icb));
  CHECK("close data file", KesDataCloseFile(dcb));
  free(icb);
  free(dcb);
  printf("files written to %s/\n", dir);
  return 0;
}
