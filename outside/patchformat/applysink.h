// The applier's inside: where decoded bytes of the new file go, shared by the
// in-memory and the file appliers.
#pragma once

#include "patchformat.h"

namespace zqpatch {

// Where a decoder puts the new file, front to back: Space() lends room for up
// to want bytes (fewer near the end of a block or of the file; 0 only once the
// declared length is reached), Commit() takes n bytes written there.
// FinishDigest() gives the RIPEMD-160 of every committed byte.
class CApplySink {
public:
    virtual ~CApplySink() = default;
    virtual uint8_t* Space(size_t want, size_t& got) = 0;
    virtual EPatchStatus Commit(size_t n) = 0;
    virtual EPatchStatus FinishDigest(uint8_t out[kDigestSize]) = 0;
};

// Applies a whole patch, handing the new file to out as it is decoded. Ok only
// when the old file had the old digest and out's digest is the new one; h holds
// the parsed header whenever the header parsed.
EPatchStatus ApplyPatchToSink(const uint8_t* patch, size_t len, const uint8_t* oldData, size_t oldLen,
                              const CApplyOptions& options, CApplySink& out, CPatchHeader& h);

}  // namespace zqpatch
