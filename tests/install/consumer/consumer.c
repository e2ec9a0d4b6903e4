/*
 * A program built against an installed kesdb32 only: it creates a table,
 * adds a record, closes it, opens it again and reads the record back.
 *
 *   kes_consumer directory
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <kesdb32.h>

/* Runs one write and read cycle and reports through the exit code: 2 for bad arguments, 1 for a
   failed step, 0 when the record matches. CHECK prints the failing call and returns 1 from the
   enclosing function, so it fits only where an int is returned. One control block serves both
   opens and points at path, which must outlive it. */
#define CHECK(call)                                                                    \
  do {                                                                                 \
    uint32_t rc_ = (call);                                                             \
    if (rc_ != DBE_OK) {                                                               \
      fprintf(stderr, "%s: %s (%s)\n", #call, KesErrorName(rc_), KesErrorText(rc_)); \
      return 1;                                                                        \
    }                                                                                  \
  } while (0)

int main(int argc, char** argv) {
  char path[4096];
  FieldDescriptor fields[1];
  DataControlBlock* dcb;
  char record[12];
  uint32_t recno = 0;

  /* The 16 spare bytes cover "/people.dbf" and its terminator, 12 in all. */
  if (argc != 2 || strlen(argv[1]) > sizeof path - 16) {
    fprintf(stderr, "usage: kes_consumer directory\n");
    return 2;
  }
  sprintf(path, "%s/people.dbf", argv[1]);
  /* The result is ignored because a first run has no old table to delete. */
  KesDeleteFile(path, NULL);

  memset(fields, 0, sizeof fields);
  strcpy(fields[0].name, "NAME");
  fields[0].type = 'C';
  fields[0].length = 10;
  CHECK(KesDataCreateFile(0x03, 1, fields, path, 0, NULL));

  dcb = (DataControlBlock*)calloc(1, KES_DCB_SIZE(1));
  if (dcb == NULL) return 1;
  dcb->openMode = KES_OPEN_ACCESS_READWRITE | KES_OPEN_SHARE_DENY_NONE;
  dcb->fieldCount = 1;
  dcb->fileName = path;
  CHECK(KesDataOpenFile(dcb, 0));
  /* Eleven bytes: the blank record tag, then NAME padded to 10. */
  memcpy(record, " Ada       ", 11);
  CHECK(KesDataAddRecord(dcb, record, &recno));
  CHECK(KesDataCloseFile(dcb));

  /* Clearing the block makes the second open start without state from the first. */
  memset(dcb, 0, KES_DCB_SIZE(1));
  dcb->openMode = KES_OPEN_ACCESS_READ | KES_OPEN_SHARE_DENY_NONE;
  dcb->fieldCount = 1;
  dcb->fileName = path;
  CHECK(KesDataOpenFile(dcb, 0));
  memset(record, 0, sizeof record);
  CHECK(KesDataGetRecord(dcb, recno, record));
  if (dcb->header.recordCount != 1 || memcmp(record, " Ada       ", 11) != 0) {
    fprintf(stderr, "read back %u records, record 1 \"%.11s\"\n", dcb->header.recordCount, record);
    return 1;
  }
  CHECK(KesDataCloseFile(dcb));
  free(dcb);
  printf("created, reopened and read %s\n", path);
  return 0;
}
