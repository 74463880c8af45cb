// The event queries on stored replays, as a query's request work runs them: the events of one
// replay by group, the data of one event, the data of a group's events.
//
// A query reads the replay's index and event bytes and fills the host's result record; it touches
// no streamer state. What it needs of the streamer (its index reading with the streamer's hooks,
// its file access, its decryption) comes in as FLocalFileEventQueryHooks.
//
// Threads: request work (any worker), one query at a time per hooks object's streamer.
#pragma once

#include "CoreMinimal.h"
#include "LocalFileReplayInfo.h"
#include "NetworkReplayStreaming.h"
#include "Templates/Function.h"

struct FLocalFileEventQueryHooks
{
	// Reads the index of Filename and accepts it as the streamer does; false when it cannot be read
	// or is refused.
	TFunction<bool(const FString& Filename, FLocalFileReplayInfo& OutInfo)> ReadIndex;
	// A reader of Filename; null when it cannot be opened.
	TFunction<TSharedPtr<FArchive>(const FString& Filename)> OpenReader;
	// Decrypts an event's stored bytes in place when Info's replay is encrypted: Success,
	// Unsupported or DecryptFailure (the failures logged by the streamer).
	TFunction<EStreamingOperationResult(const FLocalFileReplayInfo& Info, const FLocalFileEventRecord& Event, TArray<uint8>& InOutData)> DecryptEvent;
};

class FLocalFileEventQueries
{
public:
	explicit FLocalFileEventQueries(FLocalFileEventQueryHooks InHooks) : Hooks(std::move(InHooks)) {}

	// Each query asks the replay ReplayName of DemoPath, or the open replay OpenStreamName when
	// ReplayName is empty (empty too when nothing is open).
	//
	// The events whose group is Group ignoring case (every event for an empty Group).
	// ReplayNotFound for a missing file; an index that cannot be read leaves the result as it was.
	void ListEvents(const FString& DemoPath, const FString& ReplayName, const FString& OpenStreamName, const FString& Group, FEnumerateEventsResult& OutResult) const;
	// The decrypted data of the event EventId (ignoring case). Without a ReplayName, an id's part
	// before its first "_" names the replay (an event id starts with its recording's stream name).
	// ReplayNotFound, EventNotFound, or the decryption's failure; an index or file that cannot be
	// read is logged and leaves the result as it was.
	void ReadEventData(const FString& DemoPath, const FString& ReplayName, const FString& OpenStreamName, const FString& EventId, FRequestEventDataResult& OutResult) const;
	// Every event whose group is Group ignoring case (an empty Group: the events without one),
	// each as a list item and its decrypted data; a failure stops the walk, its item kept without
	// data. EventNotFound when none matches.
	void ReadEventGroupData(const FString& DemoPath, const FString& ReplayName, const FString& OpenStreamName, const FString& Group, FRequestEventGroupDataResult& OutResult) const;

private:
	// The index of replay Name and a reader of its file OutFilename. False when the query ends
	// here: OutResult ReplayNotFound for a missing file; an index that cannot be read or a file
	// that cannot be opened (OpenFailureFormat, given the file name) is logged and leaves OutResult
	// alone.
	bool OpenReplay(const FString& DemoPath, const FString& Name, const TCHAR* OpenFailureFormat, FLocalFileReplayInfo& OutInfo, FString& OutFilename, TSharedPtr<FArchive>& OutReader,
		EStreamingOperationResult& OutResult) const;

	FLocalFileEventQueryHooks Hooks;
};
