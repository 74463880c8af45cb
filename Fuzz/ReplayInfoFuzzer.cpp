// libFuzzer target for the replay index reader: any byte string is a candidate replay file. No
// input may crash, hang or read outside the bytes; an accepted input must give a sound index.
#include "LocalFileReplayReader.h"
#include "ReplayInfoInvariants.h"
#include "Serialization/LargeMemoryReader.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace
{
	void ReadOnce(const uint8_t* Data, size_t Size, EReadReplayInfoFlags Flags)
	{
		FLargeMemoryReader Reader(Data, static_cast<int64>(Size));
		FLocalFileReplayInfo Info;
		FLocalFileReplaySerializationInfo SerializationInfo;
		FLocalFileReplayReadOptions Options;
		Options.Flags = Flags;
		if (!FLocalFileReplayReader(std::move(Options)).Read(Reader, Info, SerializationInfo))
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
	static const bool bQuiet = [] {
		GLog().SetStandardErrorEnabled(false);
		return true;
	}();
	(void)bQuiet;
	ReadOnce(Data, Size, EReadReplayInfoFlags::None);
	ReadOnce(Data, Size, EReadReplayInfoFlags::AllowMissingHeader);
	return 0;
}
