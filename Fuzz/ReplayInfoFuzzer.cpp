// libFuzzer target for the replay index reader: any byte string is a candidate replay file. No
// input may crash, hang or read outside the bytes; an accepted input must give a sound index.
#include "LocalFileNetworkReplayStreaming.h"
#include "ReplayInfoInvariants.h"
#include "Serialization/LargeMemoryReader.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace
{
	const FLocalFileNetworkReplayStreamer& GetStreamer()
	{
		// Kept for the whole run; the reader only needs its hooks and demo folder.
		static TSharedPtr<FLocalFileNetworkReplayStreamer>* Streamer = []
		{
			GLog().SetStandardErrorEnabled(false);
			const std::filesystem::path Folder = std::filesystem::temp_directory_path() / "ReplayInfoFuzzer";
			return new TSharedPtr<FLocalFileNetworkReplayStreamer>(MakeShared<FLocalFileNetworkReplayStreamer>(FString::FromUtf8(Folder.string().c_str())));
		}();
		return **Streamer;
	}

	void ReadOnce(const uint8_t* Data, size_t Size, EReadReplayInfoFlags Flags)
	{
		FLargeMemoryReader Reader(Data, static_cast<int64>(Size));
		FLocalFileReplayInfo Info;
		FLocalFileNetworkReplayStreamer::FLocalFileSerializationInfo SerializationInfo;
		if (!GetStreamer().ReadReplayInfo(Reader, Info, SerializationInfo, Flags))
		{
			return;
		}
		const FString Fault = FindReplayInfoFault(Info, static_cast<int64>(Size), Flags == EReadReplayInfoFlags::AllowMissingHeader);
		if (!Fault.IsEmpty() || Reader.IsError())
		{
			std::fprintf(stderr, "ReadReplayInfo accepted an unsound index: %s\n", Fault.IsEmpty() ? "archive error" : Fault.ToUtf8().c_str());
			std::abort();
		}
	}
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
	ReadOnce(Data, Size, EReadReplayInfoFlags::None);
	ReadOnce(Data, Size, EReadReplayInfoFlags::AllowMissingHeader);
	return 0;
}
