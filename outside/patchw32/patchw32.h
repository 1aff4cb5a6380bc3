// patchw32.dll, our stand-in for the outside patch-apply library: the entry
// point and its callback protocol.
//
// RTPatchApply32(commandLine, callback, wait) applies a patch file to a
// directory. The command line is "<patch file>" "<target directory>" followed
// by switches (/q /nos /nop /noi /nod /e are accepted and change nothing here:
// the stand-in is always quiet and never asks). It returns 0 on success, else
// one of the codes below. The callback gets an id and a parameter and answers
// a text; an answer of null aborts the apply with PATCHW32_USER_ABORT.
//
//   id 3  message header (parameter: text)  - sent before an error text
//   id 4  error text (parameter: text)
//   id 5  progress: parameter points to a uint32_t in 1/32768 parts
//   id 6  number of files: parameter points to a uint32_t
//   id 7  a file starts (parameter: its relative name)
//   id 8  a file is done (parameter: its relative name)
//   id 21 idle (parameter: null)
//   id 40 the file announced by id 7 was written and its RIPEMD-160 digest
//         checked while it was written (parameter: the 20 digest bytes);
//         sent before id 8
#pragma once

#include <cstdint>

constexpr uint32_t PATCHW32_ID_CHECKED = 40;

typedef void* (*RTPatchApply32Callback)(uint32_t id, void* parameter);

enum EPatchw32Code : uint32_t {
    PATCHW32_OK = 0,
    PATCHW32_USAGE = 1,
    PATCHW32_NO_MEMORY = 2,
    PATCHW32_OPEN_PATCH = 3,
    PATCHW32_BAD_PATCH = 5,
    PATCHW32_WRONG_OLD = 12,
    PATCHW32_PATCH_CORRUPT = 14,
    PATCHW32_WRITE = 17,
    PATCHW32_RENAME = 22,
    PATCHW32_DISK_FULL = 29,
    PATCHW32_BAD_NAME = 33,
    PATCHW32_BUSY = 0x8000,
    PATCHW32_USER_ABORT = 0x8001,
};

extern "C" __attribute__((visibility("default"))) uint32_t RTPatchApply32(const char* commandLine,
                                                                          RTPatchApply32Callback callback,
                                                                          int wait);
