// The replay library as a library request's work runs it: the listing of a demo folder, and the
// delete, keep, rename and friendly-name change of one replay of it.
//
// Each operation fills the host's result record and touches no streamer state. What it needs of
// the streamer (its index reading and head writing with the streamer's hooks, its file access, what
// its heads can state) comes in as FLocalFileLibraryHooks. The logs keep the streamer's texts.
//
// Threads: request work (any worker), never the game thread: every operation reads files.
#pragma once

#include "CoreMinimal.h"
#include "LocalFileListingCache.h"
#include "LocalFileNetworkReplayStreaming.h"
#include "LocalFileReplayInfo.h"
#include "NetworkReplayStreaming.h"
#include "Templates/Function.h"

struct FLocalFileLibraryHooks
{
	// A reader of Filename; null when it cannot be opened.
	TFunction<TSharedPtr<FArchive>(const FString& Filename)> OpenReader;
	// A writer of Filename that keeps its contents; null when it cannot be opened.
	TFunction<TSharedPtr<FArchive>(const FString& Filename)> OpenWriter;
	// Reads an index from an open replay file as the streamer does; false when it is refused.
	TFunction<bool(FArchive& Reader, FLocalFileReplayInfo& OutInfo, FLocalFileReplaySerializationInfo& InOutSerialization)> ReadIndex;
	// Writes Info's head as the streamer writes heads (its flags, its name fitting).
	TFunction<bool(FArchive& Writer, const FLocalFileReplayInfo& Info, FLocalFileReplaySerializationInfo& InOutSerialization)> WriteHead;
	// What a head this streamer writes says of compression and encryption.
	TFunction<bool()> WritesCompressed;
	TFunction<bool()> WritesEncrypted;
};

class FLocalFileLibrary
{
public:
	FLocalFileLibrary(const FString& InDemoPath, FLocalFileLibraryHooks InHooks) : DemoPath(InDemoPath), Hooks(std::move(InHooks)) {}

	// Every readable replay of the folder whose network version and changelist match Version's
	// (0 matches all), in the file manager's order; code Success, also for a missing folder.
	void ListReplays(const FNetworkReplayVersion& Version, FEnumerateStreamsResult& OutResult) const;
	// Success once deleted with its side files; ReplayNotFound; a live replay follows
	// localReplay.AllowLiveStreamDelete; another process's recording is left alone.
	void DeleteReplay(const FString& Name, FDeleteFinishedStreamResult& OutResult) const;
	// Success with the name it is kept under: its own, or for an automatic replay the name it moved
	// to, out of the clean-up's way. ReplayNotFound.
	void KeepReplay(const FString& Name, FKeepReplayResult& OutResult) const;
	// Rewrites the friendly name in the replay's head in place, synced; ReplayNotFound; the file is
	// left as it was by every failure.
	void RenameFriendlyName(const FString& Name, const FString& NewFriendlyName, FRenameReplayResult& OutResult) const;
	// Moves the replay and its side files to a plain new name of the folder, never over a file,
	// synced; ReplayNotFound.
	void RenameReplay(const FString& Name, const FString& NewName, FRenameReplayResult& OutResult) const;
	// The head Reader reads says its replay is live (no reader, or a head that cannot be read, is
	// not live).
	static bool HasLiveHead(FArchive* Reader);

private:
	// What a listing takes from the replay file Filename of the folder, from Listing's entries
	// while the file is unchanged, else read from the file (and kept when it did not change while
	// it was read).
	FListedReplay ListReplay(FReplayListingCache::FListing& Listing, const FString& Filename, const FString& FullFilename) const;
	// The head Info would have, built in memory; false when this streamer cannot write the head the
	// file has (a rewrite would no longer describe its chunks) or the build fails.
	bool BuildSameKindHead(const FLocalFileReplayInfo& Info, FLocalFileReplaySerializationInfo& SerializationInfo, TArray<uint8>& OutHead) const;

	FString DemoPath;
	FLocalFileLibraryHooks Hooks;
};

// Automatic replays of a demo folder: the name of a recording started without one, and the
// clean-up that keeps the folder within the count of automatic replays and the free space a
// recording needs. Settings are read afresh on every call; nothing is kept between calls. Any
// thread (the module's start runs the clean-up on its own).
class FLocalFileAutomaticReplays
{
public:
	using FCleanupRemoval = FLocalFileNetworkReplayStreamer::FCleanupRemoval;

	explicit FLocalFileAutomaticReplays(const FString& InDemoPath) : DemoPath(InDemoPath) {}

	// The stream name of the next automatic recording; empty when none can be given (a clean-up
	// in date-time mode failed, or every numbered name is kept back as not archived). Date-time
	// mode cleans up first, with CleanupFolders.
	FString ChooseName(TArrayView<const FString> CleanupFolders) const;
	// Deletes the oldest automatic replays beyond the count, then while space is short the oldest
	// replays of the folder's RelativeFolders; OutRemoved (if given) hears each deletion. True when
	// the space suffices at its end or nothing was to be done; false when a deletion or a space
	// query failed or the space stays short.
	bool CleanUp(TArrayView<const FString> RelativeFolders, TArray<FCleanupRemoval>* OutRemoved) const;

private:
	struct FCleanupPass;

	FString DemoPath;
};
