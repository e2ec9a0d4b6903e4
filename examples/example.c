/*
 * A small program that uses kesdb32 the way an application does: it creates
 * a file through the library's file services, writes and reads it back, and
 * prints what the library reports about itself.
 */
#include <stdio.h>
#include <string.h>

#include "kesdb32.h"

int main(int argc, char** argv) {
  const char* path = argc > 1 ? argv[1] : "kes_example.dat";
  uint32_t rc = 0;
  const char* build = (const char*)KesGetVar(VAR_BUILD_ID, &rc);
  printf("kesdb32 %s\n", build);

  KesDeleteFile(path, NULL);
  rc = KesCreateFile(path, NULL);
  if (rc != 0) {
    fprintf(stderr, "create %s: code %u\n", path, rc);
    return 1;
  }
  uint32_t handle = 0;
  rc = KesOpenFile(path, KES_OPEN_CREATED, &handle, NULL);
  if (rc != 0) {
    fprintf(stderr, "open %s: code %u\n", path, rc);
    return 1;
  }
  const char text[] = "hello from kesdb32";
  uint32_t count = (uint32_t)strlen(text);
  uint32_t offset = 0;
  rc = KesWriteAtFile(handle, &count, text, &offset, NULL);
  char back[64] = {0};
  uint32_t length = 0;
  if (rc == 0) rc = KesLengthFile(handle, &length, NULL);
  count = length;
  if (rc == 0) rc = KesReadAtFile(handle, &count, back, &offset, NULL);
  KesCloseFile(&handle, NULL);
  if (rc != 0) {
    fprintf(stderr, "write/read: code %u\n", rc);
    return 1;
  }
  printf("wrote and read back %u bytes from %s: \"%s\"\n", length, path, back);
  return 0;
}
