/*
 * The public header as a strict C99 program sees it (-std=c99
 * -pedantic-errors): the declarations compile, the structures have their
 * file sizes, and a few calls behave through the shared library.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kesdb32.h"

/* Runs one straight sequence of calls through the public C interface and compares each result with
   a fixed expectation. A failed check is printed and counted but does not stop the run, so one run
   reports them all, and the count decides the exit status. The file calls share one handle, count
   and offset, so their order matters: each step relies on what the previous one left on disk and
   in those variables. */
static int failures = 0;

/* The code table expanded by an application: each message is what
 * KesErrorText gives for the code. */
#define CODE_ENTRY(code, text) {code, text},
static const struct {
  uint32_t code;
  const char* text;
} code_table[] = {KES_RETURN_CODE_TABLE(CODE_ENTRY)};
#undef CODE_ENTRY

/* The do/while (0) wrapper makes the macro a single statement that takes a closing semicolon. The
   condition is evaluated once, so calls with side effects can stand inside it. */
#define CHECK(cond)                                                      \
  do {                                                                   \
    if (!(cond)) {                                                       \
      fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                        \
    }                                                                    \
  } while (0)

int main(int argc, char** argv) {
  const char* path = argc > 1 ? argv[1] : "c99_test.dat";
  /* Starts non-zero so that the later test for 0 proves the call stored a result. */
  uint32_t rc = 99;
  const char* build = (const char*)KesGetVar(VAR_BUILD_ID, &rc);
  DataControlBlock* dcb;
  IndexControlBlock* icb;
  uint32_t handle = 0, count, offset, length = 0;
  char text[16];
  void* block;
  FileRoutineTable table;

  /* Comparing four characters checks only the prefix, so "3.00" followed by more text passes too. */
  CHECK(rc == 0 && build != NULL && strncmp(build, "3.00", 4) == 0);
  CHECK(KesGetVar(VAR_MODULE_HANDLE, NULL) != 0); /* the loader ran start-up */
  CHECK(sizeof(DataHeader) == 32 && sizeof(FieldDescriptor) == 32);
  CHECK(sizeof(MemoHeader) == 24 && sizeof(Ix4Header) == 1024);
  {
    /* The width table reads the same from C as through the library. */
#define FIELD_WIDTH_MATCHES(letter, width) CHECK(KesFieldWidthOfType(letter) == (width));
    KES_FIXED_FIELD_WIDTH_TABLE(FIELD_WIDTH_MATCHES)
#undef FIELD_WIDTH_MATCHES
  }

  dcb = (DataControlBlock*)calloc(1, KES_DCB_SIZE(3));
  icb = (IndexControlBlock*)calloc(1, KES_ICB_SIZE(512));
  CHECK(dcb != NULL && icb != NULL);
  free(dcb);
  free(icb);

  /* The result is ignored because the file may not exist; a leftover from an earlier run would
     make the first create fail. */
  KesDeleteFile(path, NULL);
  CHECK(KesCreateFile(path, NULL) == 0);
  CHECK(KesCreateFile(path, NULL) == KES_ERROR_FILE_EXISTS);
  CHECK(KesOpenFile(path, KES_OPEN_CREATED, &handle, NULL) == 0 && handle > 2);
  count = 5;
  offset = 0;
  CHECK(KesWriteAtFile(handle, &count, "hello", &offset, NULL) == 0);
  CHECK(KesLengthFile(handle, &length, NULL) == 0 && length == 5);
  /* Asks for 8 bytes where the file holds 5, so the read reports end of file and lowers count to
     5. The zeroed buffer supplies the terminator that strcmp needs. */
  count = 8;
  memset(text, 0, sizeof text);
  CHECK(KesReadAtFile(handle, &count, text, &offset, NULL) == KES_ERROR_HANDLE_EOF && count == 5);
  CHECK(strcmp(text, "hello") == 0);
  CHECK(KesCloseFile(&handle, NULL) == 0 && handle == 0);
  CHECK(KesDeleteFile(path, NULL) == 0);

  block = KesMemAlloc(0, 1, &rc, 0);
  CHECK(block != NULL && rc == 0);
  CHECK(KesMemFree(0, block) == 0);
  CHECK(KesMemFree(0, block) == KES_ERROR_INVALID_ADDRESS);

  strcpy(text, "abc");
  CHECK(KesUpperCaseO(text, sizeof text, 1) == 0 && strcmp(text, "ABC") == 0);
  memset(&table, 0, sizeof table);
  table.entryCount = 12;
  CHECK(KesGetVar(VAR_FILE_ROUTINES, (uint32_t*)(void*)&table) == 0 && table.isRemote != NULL);
  CHECK(KesSetVar(NULL, 1) == DBE_NULL_POINTER);

  for (count = 0; count < sizeof code_table / sizeof code_table[0]; ++count) {
    CHECK(strcmp(KesErrorText(code_table[count].code), code_table[count].text) == 0);
  }
  CHECK(strcmp(KesErrorName(DBE_KEY_EXISTS), "DBE_KEY_EXISTS") == 0);
  CHECK(strcmp(KesErrorName(KES_ERROR_SHARING_VIOLATION), "ERROR_SHARING_VIOLATION") == 0);

  if (failures != 0) {
    fprintf(stderr, "%d checks failed\n", failures);
    return 1;
  }
  printf("C99 header test passed\n");
  return 0;
}
