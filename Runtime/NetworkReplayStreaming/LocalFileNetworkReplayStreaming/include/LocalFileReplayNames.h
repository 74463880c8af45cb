// The names of a replay's files, in one place: the module, the codec module and the tool all build
// them here.
//
//   <folder>/<name>.replay              the replay
//   <folder>/<name>.replay.key          an encrypted recording's key, until its final head holds it
//                                       (what it holds belongs to the codec module)
//   <folder>/<name>.replay.recovering   recovery's finished copy, until it replaces the replay
//                                       (made under this name and "-" and 8 random characters,
//                                       as the key file is made under "<name>.replay.key.tmp-...")
//   <folder>/<name>.replay.writing      a clip or conversion being written, until it takes the
//                                       name (LocalFileReplayEditing.h)
//   <folder>/<name>.replay.archived     where a checked copy of the replay is kept (an object
//                                       store; LocalFileReplayArchive.h)
//
// The last four are the replay's side files: whatever deletes, renames or replaces a replay deals
// with them too, whichever module does it, so that a key never outlives its replay nor stays
// behind under a name the replay no longer has.
//
// A stream name is either a name in the demo folder or an absolute path, which names its file
// as it is (no extension is added). A file marked live whose recorder no longer holds its lock is
// abandoned: its recording was cut off and nothing more will be written to it.
//
// Threads: any; nothing here keeps state.
#pragma once

#include "CoreMinimal.h"
#include "LocalFileReplayTypes.h"

namespace LocalFileReplayNames
{
	// ".replay"
	LOCALFILENETWORKREPLAYSTREAMING_API FString GetReplayExtension();
	// An absolute path rather than a name in the demo folder.
	LOCALFILENETWORKREPLAYSTREAMING_API bool IsAbsolutePath(const FString& StreamName);
	// "<DemoPath>/<StreamName>.replay" for a name, StreamName itself for an absolute path.
	LOCALFILENETWORKREPLAYSTREAMING_API FString GetReplayFilename(const FString& DemoPath, const FString& StreamName);
	// Every replay file directly in DemoPath, which ends with a separator: "<DemoPath>*.replay".
	LOCALFILENETWORKREPLAYSTREAMING_API FString GetListingPattern(const FString& DemoPath);
	// "<DemoPath>.localreplay-listing": what listings read of the folder's replays, so that the
	// next process need not read them again (never a replay: it lacks the extension). It is
	// written as a temporary file beside it and moved over it.
	LOCALFILENETWORKREPLAYSTREAMING_API FString GetListingCacheFilename(const FString& DemoPath);
	// The stream name of a replay file: its name without folder and extension.
	LOCALFILENETWORKREPLAYSTREAMING_API FString GetStreamName(const FString& ReplayFilename);

	LOCALFILENETWORKREPLAYSTREAMING_API FString GetKeyFilename(const FString& ReplayFilename);
	LOCALFILENETWORKREPLAYSTREAMING_API FString GetRecoveringFilename(const FString& ReplayFilename);
	LOCALFILENETWORKREPLAYSTREAMING_API FString GetWritingFilename(const FString& ReplayFilename);
	// Whether Candidate is the key file of ReplayFilename, found without building that name.
	LOCALFILENETWORKREPLAYSTREAMING_API bool IsKeyFilenameOf(const FString& Candidate, const FString& ReplayFilename);

	// The side files a replay file may have, in a fixed order (key, recovery's copy, an edit's copy,
	// the archive record).
	LOCALFILENETWORKREPLAYSTREAMING_API TArray<FString> GetSideFilenames(const FString& ReplayFilename);
	// The temporary files that work on ReplayFilename left behind when it did not finish (a crash
	// while the key, or the archive record, was written or a recovery ran):
	// "<replay>.recovering-XXXXXXXX", "<replay>.key.tmp-XXXXXXXX", "<replay>.archived.tmp-XXXXXXXX",
	// as they are in its folder now.
	LOCALFILENETWORKREPLAYSTREAMING_API TArray<FString> FindLeftoverFilenames(const FString& ReplayFilename);
	// Whether the side file at Index of GetSideFilenames belongs with the replay under its new name
	// after a rename (the key and the archive record do); the others are left-overs of work that did
	// not finish and go.
	LOCALFILENETWORKREPLAYSTREAMING_API bool SideFileMovesWithReplay(int32 Index);

	// Removes the side files of a replay file that is gone or being replaced, each that is there;
	// one that stays is logged (Warning). True when none is left.
	LOCALFILENETWORKREPLAYSTREAMING_API bool RemoveSideFiles(const FString& ReplayFilename);
	// Moves a replay file to NewFilename, never over another file, with its key; the left-overs of
	// its old name go and so do side files of a replay long gone at the new name. False, with the
	// replay and its key where they were, when the replay could not be moved.
	LOCALFILENETWORKREPLAYSTREAMING_API bool MoveReplayWithSideFiles(const FString& NewFilename, const FString& OldFilename);

	// The full file name of ReplayName for the operations that delete, move or rewrite a file, or
	// false when the name may reach something other than a replay file: an absolute path must end
	// with the replay extension, a relative name must not climb out of the demo folder.
	LOCALFILENETWORKREPLAYSTREAMING_API bool GetChangeableReplayFilename(const FString& DemoPath, const FString& ReplayName, FString& OutFilename);
	// A rename's new name: all of it survives as the file name of a replay in DemoPath.
	LOCALFILENETWORKREPLAYSTREAMING_API bool IsPlainNameInFolder(const FString& DemoPath, const FString& NewName);

	// A replay file the clean-up of old replays may take for an automatic one: directly in
	// DemoPath (which ends with a separator), its name starting with the automatic prefix.
	LOCALFILENETWORKREPLAYSTREAMING_API bool IsAutomaticReplayFile(const FString& DemoPath, const FString& ReplayFilename);
	// The name a kept automatic replay ReplayName moves to: "kept-<name>", "kept-<name>-2", ...,
	// the first that is no automatic name and has no file. Empty when there is none (every
	// name is automatic when the prefix is empty).
	LOCALFILENETWORKREPLAYSTREAMING_API FString GetKeptReplayName(const FString& DemoPath, const FString& ReplayName);

	// The rule for names a user chooses for replays (the tool's arguments): plain names of files in
	// the demo folder, without separators, control characters or the extension. Empty when Name
	// is usable, else why not.
	LOCALFILENETWORKREPLAYSTREAMING_API FString GetUserNameProblem(const FString& Name);

	// A file whose head says live while no recorder holds it.
	LOCALFILENETWORKREPLAYSTREAMING_API bool IsAbandoned(bool bHeadSaysLive, const FString& ReplayFilename);
	// The same, with the head read from the file; false when it has no readable head.
	LOCALFILENETWORKREPLAYSTREAMING_API bool IsAbandonedReplayFile(const FString& ReplayFilename);
}
