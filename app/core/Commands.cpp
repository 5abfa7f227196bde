#include "Commands.h"

#include "Errors.h"
#include "FileCommands.h"

namespace file_work {

bool Seal(const CommandKeys& keys, const QByteArray& from, const QByteArray& to, const StreamFileOptions& options,
          FileCommandFailure* why) {
    return StreamSealFile(keys.session, from, to, options, why);
}

bool Open(const CommandKeys& keys, const QByteArray& from, const QByteArray& to, const StreamFileOptions& options,
          FileCommandFailure* why) {
    return StreamOpenSealedFile(keys.session, from, to, options, why);
}

bool Verify(const CommandKeys& keys, const QByteArray& from, const QByteArray&, const StreamFileOptions& options,
            FileCommandFailure* why) {
    return StreamVerifyFile(keys.session, from, options, why);
}

bool Upgrade(const CommandKeys& keys, const QByteArray& from, const QByteArray&, const StreamFileOptions& options,
             FileCommandFailure* why) {
    return StreamUpgradeFile(keys.session, from, options, why);
}

bool Rekey(const CommandKeys& keys, const QByteArray& from, const QByteArray&, const StreamFileOptions& options,
           FileCommandFailure* why) {
    // Whoever runs it gives the keys replaced (the command line asks for the old base key); without them
    // no file could be told from one under another key.
    if (keys.replaced == nullptr) {
        why->file = from;
        why->fault = xiuling::Fault::Unusable;
        why->reason = EngineFaultText(xiuling::Fault::Unusable, 0);
        return false;
    }
    return StreamRekeyFile(*keys.replaced, keys.session, from, options, why);
}

}  // namespace file_work
