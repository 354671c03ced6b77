/* What the power-cut workload needs of a converter: the library's export,
 * or one of the two controls of controls.c. */
#ifndef POWERCUT_WORKLOAD_H
#define POWERCUT_WORKLOAD_H

#include <stddef.h>
#include <stdint.h>

#define SHARE_DIR "/etc/velmar/share"
#define RECORD_PATH SHARE_DIR "/currentAction.xml"
#define SUMMARY_PATH SHARE_DIR "/lastAction.xml"

/* Makes SHARE_DIR and its parents where missing; 0 or -1 (errno set). */
typedef int (*MakeShareDirectory)(void);
/* Turns the record into the summary; puts the action type into TYPE; the
 * export's results (0, 1 no record, 0x80004005). */
typedef uint32_t (*Convert)(char* type, size_t size);

/* fsync of the directory PATH; 0 or -1 (errno set). */
int SyncDirectory(const char* path);

int ControlMakeShareDirectory(int correct);
uint32_t ControlConvert(int correct, char* type, size_t size);

#endif
