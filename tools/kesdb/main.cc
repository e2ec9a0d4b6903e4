// kesdb: the command-line tool of kesdb32. Everyday work on dBASE data
// files, their memo files and IX4 index files, through the library's public
// C API only. The commands are a table in cli.cc; their bodies live in
// commands_*.cc.
#include "cli.h"

int main(int argc, char** argv) { return kesdb::RunTool(argc, argv); }
