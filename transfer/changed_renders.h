#pragma once
// Renders the module has changed, with the backups that undo them.

// F7: writes every backup back. Caller holds the ActionLock.
void RestoreAllChanged();
