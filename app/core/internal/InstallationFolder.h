#pragma once
// What loading and preparing an installation share: the folder, used only once
// it is found to be the caller's, and paths as messages show them.

#include <QString>

#include <sys/stat.h>

#include "UniqueFd.h"

// A path as messages show it: quoted where it could steer the terminal (DisplayName).
QString ShownPath(const QString& path);
// Why `path` may not be trusted with keys; empty when it may.
QString OwnershipProblem(const QString& path, const struct stat& st);
// The installation's folder, open, once it is found to be the caller's; not
// open, with `error` saying why, otherwise.
xiuling::UniqueFd OpenTrustedFolder(const QString& folder, QString* error);
