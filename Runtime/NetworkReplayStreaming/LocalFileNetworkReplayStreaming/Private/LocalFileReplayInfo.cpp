// The replay index's records and how a head is stored.
#include "LocalFileReplayInfo.h"

#include "Serialization/Archive.h"
#include "Serialization/CustomVersion.h"

void FLocalFileEventRecord::CountBytes(FArchive& Ar) const
{
	CountHeapBytes(Ar, Id);
	CountHeapBytes(Ar, Group);
	CountHeapBytes(Ar, Metadata);
}

// Counts heap memory only: the caller adds the size of the info itself, as GetIndexMemSize does.
// The two loops add the strings that checkpoint and event records hold outside their arrays.
void FLocalFileReplayInfo::CountBytes(FArchive& Ar) const
{
	CountHeapBytes(Ar, FriendlyName);
	CountHeapBytes(Ar, EncryptionKey);
	CountHeapBytes(Ar, Chunks);
	CountHeapBytes(Ar, Checkpoints);
	for (const FLocalFileEventRecord& Checkpoint : Checkpoints)
	{
		Checkpoint.CountBytes(Ar);
	}
	CountHeapBytes(Ar, Events);
	for (const FLocalFileEventRecord& Event : Events)
	{
		Event.CountBytes(Ar);
	}
	CountHeapBytes(Ar, DataChunks);
}

// A new object already carries LatestVersion under the replay Guid, so GetFormatVersion returns
// that until the container is changed.
FLocalFileReplaySerializationInfo::FLocalFileReplaySerializationInfo()
{
	FileCustomVersions.SetVersion(FLocalFileReplayCustomVersion::Guid, static_cast<int32>(LocalFileReplayFormat::LatestVersion), FString(FLocalFileReplayCustomVersion::FriendlyName));
}

uint32 FLocalFileReplaySerializationInfo::GetFormatVersion() const
{
	const FCustomVersion* Version = FileCustomVersions.GetVersion(FLocalFileReplayCustomVersion::Guid);
	// The container's entry wins over FileVersion, which counts only when no entry has the Guid.
	return Version ? static_cast<uint32>(Version->Version) : FileVersion;
}
