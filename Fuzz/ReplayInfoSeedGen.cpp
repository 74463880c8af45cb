// Writes the seed corpus of ReplayInfoFuzzer: small replay files of every format version and the
// damaged and unusual shapes the reader has to handle. Usage: ReplayInfoSeedGen <folder>.
#include "ReplayFileBuilder.h"

#include <cstdio>
#include <functional>
#include <string>

// The exit status is 2 for a wrong argument count, 1 when at least one seed could not be written
// and 0 when all were.
int main(int ArgC, char** ArgV)
{
	if (ArgC != 2)
	{
		std::fprintf(stderr, "usage: %s <folder>\n", ArgV[0]);
		return 2;
	}
	const std::string Folder = ArgV[1];
	int32 Failures = 0;
	// A failed write is reported and counted but does not stop the run, so the remaining seeds are
	// still written.
	auto Write = [&](const std::string& Name, const TArray<uint8>& Bytes)
	{
		if (!FReplayFileBuilder::WriteBytesToFile(FString::FromUtf8((Folder + "/" + Name).c_str()), Bytes))
		{
			std::fprintf(stderr, "cannot write %s\n", Name.c_str());
			++Failures;
		}
	};
	// Small payloads keep the seeds tiny; the layout is what matters to the fuzzer.
	auto Small = [](uint32 Version, EReplayNameWidth Width = EReplayNameWidth::Auto)
	{
		FReplayFileBuilder Builder(Version);
		Builder.LengthInMS = 9000;
		Builder.FriendlyName = u"Seed";
		Builder.NameWidth = Width;
		Builder.bPadName = false;
		Builder.AddHeaderChunk(FReplayFileBuilder::Payload(4));
		// The chunk times matter to the edits below. The two data chunks cover 0 to 3000 and 3000
		// to 9000 without a gap and end at LengthInMS, so an edit that adds data from 9000
		// continues the timeline, while one that starts at 8000 overlaps the second chunk by 1000.
		Builder.AddCheckpointChunk(u"checkpoint0", u"checkpoint", u"0", 1000, 1000, FReplayFileBuilder::Payload(3));
		Builder.AddDataChunk(0, 3000, FReplayFileBuilder::Payload(5));
		Builder.AddClearedChunk(4);
		Builder.AddCheckpointChunk(u"checkpoint1", u"checkpoint", u"1", 3000, 3000, FReplayFileBuilder::Payload(2));
		Builder.AddDataChunk(3000, 9000, FReplayFileBuilder::Payload(6), 9);
		Builder.AddEventChunk(u"Seed_Kill", u"Kills", u"m", 4000, 4000, FReplayFileBuilder::Payload(2));
		return Builder;
	};

	// Eight versions in two name widths give sixteen seeds, named from v0-narrow to v7-wide.
	for (uint32 Version = 0; Version <= 7; ++Version)
	{
		Write("v" + std::to_string(Version) + "-narrow", Small(Version, EReplayNameWidth::Narrow).Build());
		Write("v" + std::to_string(Version) + "-wide", Small(Version, EReplayNameWidth::Wide).Build());
	}
	Write("v7-padded-name", MakeSampleReplay(7).Build());
	Write("v3-padded-name", MakeSampleReplay(3, EReplayNameWidth::Narrow).Build());

	// Each edit runs after the chunks of Small(7) are in place. Calls that act on the last chunk
	// therefore follow an Add call in the same edit, so that they hit the new chunk and not the
	// Seed_Kill event.
	const std::pair<const char*, std::function<void(FReplayFileBuilder&)>> Edits[] = {
		{"live-encrypted-zero-key", [](FReplayFileBuilder& B) { B.bIsLive = true; B.bEncrypted = true; B.EncryptionKey.SetNumZeroed(8); }},
		{"complete-encrypted-no-key", [](FReplayFileBuilder& B) { B.bEncrypted = true; }},
		{"complete-encrypted-key", [](FReplayFileBuilder& B) { B.bEncrypted = true; B.EncryptionKey = FReplayFileBuilder::Payload(8); }},
		{"compressed", [](FReplayFileBuilder& B) { B.bCompressed = true; }},
		{"unknown-kind", [](FReplayFileBuilder& B) { B.AddRawChunk(7, FReplayFileBuilder::Payload(3)); }},
		{"long-body", [](FReplayFileBuilder& B) { B.AddEventChunk(u"Seed_Short", u"Kills", u"", 5000, 5000, {}); B.PadLastChunk(9); }},
		{"zero-size-last-chunk", [](FReplayFileBuilder& B) { B.bIsLive = true; B.AddDataChunk(9000, 9100, FReplayFileBuilder::Payload(4)); B.SetLastChunkSizeWord(0); }},
		{"cut-last-chunk", [](FReplayFileBuilder& B) { B.AddDataChunk(9000, 9100, FReplayFileBuilder::Payload(4)); B.CutLastChunkBody(6); }},
		{"newer-custom-version", [](FReplayFileBuilder& B) { B.CustomVersions = {{FReplayFileBuilder::LocalFileReplayGuid(), 8}}; }},
		{"older-custom-version", [](FReplayFileBuilder& B) { B.CustomVersions = {{FReplayFileBuilder::LocalFileReplayGuid(), 4}}; }},
		{"missing-custom-version", [](FReplayFileBuilder& B) { B.CustomVersions.push_back({FGuid(1, 2, 3, 4), 1}); }},
		{"no-custom-versions", [](FReplayFileBuilder& B) { B.CustomVersions.clear(); }},
		{"overlap", [](FReplayFileBuilder& B) { B.AddDataChunk(8000, 9500, {}); }},
		{"duplicate-checkpoint", [](FReplayFileBuilder& B) { B.AddCheckpointChunk(u"CHECKPOINT1", u"checkpoint", u"2", 9000, 9000, {}); }},
		{"two-headers", [](FReplayFileBuilder& B) { B.AddHeaderChunk({}); }},
		{"big-key-count", [](FReplayFileBuilder& B) { B.KeyCountOverride = 5000; }},
	};
	for (const auto& [Name, Edit] : Edits)
	{
		// Every edit gets a fresh builder, so no seed carries the damage of the one before it.
		FReplayFileBuilder Builder = Small(7);
		Edit(Builder);
		Write(Name, Builder.Build());
	}

	// Enough data chunks for the walk to size its lists and read the rest in runs (within the
	// fuzzer's longest input).
	FReplayFileBuilder LongRun = Small(7);
	// The 300 chunks below last 1 each and run from 9000 to 9300, so the length has to grow past
	// the 9000 set by Small.
	LongRun.LengthInMS = 9400;
	for (uint32 Index = 0; Index < 300; ++Index)
	{
		// The event lands between data chunks, at time 9280, so the unbroken run is 280 chunks
		// long and 20 more follow it.
		if (Index == 280)
		{
			LongRun.AddEventChunk(u"Seed_Late", u"Kills", u"", 9000 + Index, 9000 + Index, {});
		}
		LongRun.AddDataChunk(9000 + Index, 9001 + Index, {});
	}
	Write("long-run", LongRun.Build());

	FReplayFileBuilder HeadOnly(7);
	Write("head-only", HeadOnly.Build());
	TArray<uint8> Cut = Small(6).Build();
	// The cut falls at half the byte count, rounded down, regardless of where chunks begin or end.
	Cut.SetNum(Cut.Num() / 2);
	Write("cut-in-half", Cut);
	return Failures == 0 ? 0 : 1;
}
