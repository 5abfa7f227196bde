#include "Editing.h"

#include <unistd.h>

namespace editing {

std::optional<EditPlace> FindEditPlace(QString* why) {
    if (why) *why = QStringLiteral("尚未实现");
    return std::nullopt;
}

std::unique_ptr<Edit> Edit::Begin(const EditPlace&, std::shared_ptr<const xiuling::SessionKeys>,
                                  const QByteArray& sealedFile, FileCommandFailure* why) {
    if (why) {
        why->file = sealedFile;
        why->reason = QStringLiteral("尚未实现");
    }
    return nullptr;
}

Edit::~Edit() {
    if (lockFd_ >= 0) ::close(lockFd_);
}

bool Edit::UseKeys(const std::shared_ptr<const xiuling::SessionKeys>&) { return false; }
bool Edit::RaiseLevel(int, const std::shared_ptr<const xiuling::SessionKeys>&) { return false; }

SealOutcome Edit::Seal() {
    SealOutcome out;
    out.kind = SealOutcome::Kind::Failed;
    out.why.file = sealedFile_;
    out.why.reason = QStringLiteral("尚未实现");
    return out;
}

std::vector<QString> Edit::ProgramsUsingIt() const { return {}; }

SealOutcome Edit::Finish(bool) { return Seal(); }

bool Edit::SaveRecord(FileCommandFailure*) { return false; }

std::vector<std::unique_ptr<Edit>> FindLeftEdits(const EditPlace&, const std::shared_ptr<const xiuling::SessionKeys>&) {
    return {};
}

}  // namespace editing
