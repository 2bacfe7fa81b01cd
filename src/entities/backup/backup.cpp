/*
 * Defines the module's shared error values, which the header declares extern so that users refer
 * to the same objects.
 */
#include "entities/backup/backup.h"

namespace quillmar::entities::backup {

const Error ErrUnknownBackupFormatVersion = Error::New("unknown backup format version");
const Error ErrCheckRestoreCommand = Error::New("check restore command");
const Error ErrInvalidBackupMode = Error::New("invalid backup mode");

}  // namespace quillmar::entities::backup
