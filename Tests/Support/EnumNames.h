// The names each of the module's enumerations must print, written out once for every test that
// checks them (by value: entry N is the name of value N). They are the tests' own copy, kept apart
// from the module's tables on purpose.
#pragma once

inline constexpr const char* ExpectedLocalFileReplayResultNames[] = {"Success", "InvalidReplayInfo", "StreamChunkIndexMismatch", "DecompressBuffer", "CompressionNotSupported",
	"DecryptBuffer", "EncryptionNotSupported", "EncryptBuffer", "CompressBuffer", "InvalidName", "FileWriter", "Unknown"};

inline constexpr const char* ExpectedQueuedRequestTypeNames[] = {"StartRecording", "WriteHeader", "WritingHeader", "WritingStream", "StopRecording", "StartPlayback",
	"ReadingHeader", "ReadingStream", "EnumeratingStreams", "WritingCheckpoint", "ReadingCheckpoint", "UpdatingEvent", "EnumeratingEvents", "RequestingEvent", "StopStreaming",
	"DeletingFinishedStream", "RefreshingLiveStream", "KeepReplay", "RenameReplay", "RenameReplayFriendlyName"};
