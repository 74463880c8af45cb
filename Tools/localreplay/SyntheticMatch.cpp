/*
 * Generates a repeatable match as bytes, so that a recording can later be checked against freshly
 * computed data. Everything follows from the settings: actor states are calculated directly from
 * seed, actor and frame number, with no simulation carried from frame to frame. The constructor
 * fixes the frame count and then builds the event list, which needs it. The Write methods append
 * to a caller's buffer through FByteWriter, and ReadHeader and the Peek methods take the same
 * layouts apart, so both sides must change together.
 */
#include "SyntheticMatch.h"

#include <algorithm>
#include <cstring>

namespace LocalReplayTool
{
	namespace
	{
		// SplitMix64: a well-mixed 64-bit value from a counter.
		uint64 Mix(uint64 X)
		{
			// Without this addition an input of 0 would stay 0 through all the steps below.
			// Overflow simply wraps, as the type is unsigned.
			X += 0x9E3779B97F4A7C15ull;
			X = (X ^ (X >> 30)) * 0xBF58476D1CE4E5B9ull;
			X = (X ^ (X >> 27)) * 0x94D049BB133111EBull;
			return X ^ (X >> 31);
		}

		uint64 Mix(uint64 A, uint64 B)
		{
			// The two arguments are treated differently, so swapping them gives another value. B
			// is mixed first so that small consecutive numbers, such as actor or frame indices,
			// spread over all the bits.
			return Mix(A * 0x100000001B3ull ^ Mix(B));
		}

		// Reflects V into [-Limit, Limit]: actors bounce off the walls of the arena.
		int32 Bounce(int64 V, int64 Limit)
		{
			// One period runs from wall to wall and back. With a limit of 10000, V = 10005 gives M
			// = 20005 and returns 9995; V = -10003 gives -3, which becomes 39997 and returns
			// -9997. The correction is needed because % keeps the sign of a negative value.
			const int64 Period = 4 * Limit;
			int64 M = (V + Limit) % Period;
			if (M < 0)
			{
				M += Period;
			}
			return static_cast<int32>(M < 2 * Limit ? M - Limit : 3 * Limit - M);
		}

		struct FActorState
		{
			uint32 Id = 0;
			int32 X = 0;
			int32 Y = 0;
			int32 Z = 0;
			uint16 Yaw = 0;
			uint16 Health = 0;
		};

		// Computes the state for any frame on its own, which is why a frame and its checkpoint
		// agree without sharing data. Different bits of one hash give the start positions and the
		// speeds, for X and Y between -30 and 30 units a frame.
		FActorState ActorAt(uint32 Seed, uint32 Actor, uint32 FrameIndex)
		{
			const uint64 H = Mix(Seed, Actor);
			const int64 Frame = FrameIndex;
			FActorState State;
			State.Id = 1000 + Actor;
			State.X = Bounce(static_cast<int64>(H % 20000) - 10000 + Frame * (static_cast<int64>((H >> 16) % 61) - 30), 10000);
			State.Y = Bounce(static_cast<int64>((H >> 20) % 20000) - 10000 + Frame * (static_cast<int64>((H >> 36) % 61) - 30), 10000);
			State.Z = Bounce(static_cast<int64>((H >> 40) % 400) + Frame * (static_cast<int64>((H >> 50) % 7) - 3), 400);
			State.Yaw = static_cast<uint16>((H >> 48) + Frame * 97 * (Actor + 1));
			// Stays between 1 and 100: actor 1 in frame 14 has 100 - (2 + 13) = 85.
			State.Health = static_cast<uint16>(100 - ((FrameIndex / 7 + Actor * 13) % 100));
			return State;
		}

		// Writes 20 bytes: four 32-bit values and two 16-bit ones. The size reserved in
		// WriteCheckpoint depends on this.
		void WriteActor(FByteWriter& W, const FActorState& S)
		{
			W.U32(S.Id);
			W.I32(S.X);
			W.I32(S.Y);
			W.I32(S.Z);
			W.U16(S.Yaw);
			W.U16(S.Health);
		}

		// Copies instead of casting the pointer, because Data may be unaligned. Callers must have
		// made sure that four bytes are there.
		uint32 ReadU32(const uint8* Data)
		{
			uint32 V;
			std::memcpy(&V, Data, sizeof(V));
			return V;
		}

		TArray<uint8> TextBytes(const std::string& Text)
		{
			TArray<uint8> Out;
			Out.Append(reinterpret_cast<const uint8*>(Text.data()), static_cast<int32>(Text.size()));
			return Out;
		}

		// Part of the header format: ReadHeader compares it byte for byte, so changing the text
		// makes existing recordings unreadable to it.
		const char* const HeaderText = "localreplay synthetic match";
	}

	FByteWriter::~FByteWriter()
	{
		// Catches a reservation larger than what was written, which would leave stray zero bytes
		// at the end of the output.
		checkf(Spare == 0, u"%lld reserved bytes were never written", static_cast<long long>(Spare));
	}

	void FByteWriter::Reserve(int64_t Num)
	{
		if (Num > Spare)
		{
			// Num is the total room wanted, not an addition: with 4 bytes spare, reserving 20
			// grows the buffer by 16.
			Out.resize(Out.size() + static_cast<size_t>(Num - Spare));
			Spare = Num;
		}
	}

	void FByteWriter::Bytes(const void* Data, int64_t Num)
	{
		if (Num <= 0)
		{
			return;
		}
		if (Num > Spare)
		{
			Reserve(Num);
		}
		// The write position is the buffer's size less the spare bytes: size 120 with 100 spare
		// writes at offset 20.
		std::memcpy(Out.data() + (Out.size() - static_cast<size_t>(Spare)), Data, static_cast<size_t>(Num));
		Spare -= Num;
	}

	void FByteWriter::Text(const std::string& Utf8)
	{
		U32(static_cast<uint32>(Utf8.size()));
		Bytes(Utf8.data(), static_cast<int64_t>(Utf8.size()));
	}

	FSyntheticMatch::FSyntheticMatch(const FMatchSettings& InSettings)
		: Settings(InSettings)
	{
		// Must come first: frame times divide by this rate, so 0 is raised to 1.
		Settings.FramesPerSecond = std::max<uint32_t>(1, Settings.FramesPerSecond);
		// The added one is the frame at time 0: 1000 ms at 30 frames per second gives frames 0 to
		// 30, so 31.
		NumFrames = static_cast<uint32_t>(static_cast<uint64_t>(Settings.DurationMs) * Settings.FramesPerSecond / 1000) + 1;
		if (Settings.bEvents)
		{
			BuildEvents();
		}
	}

	uint32_t FSyntheticMatch::GetFrameTimeMs(uint32_t FrameIndex) const
	{
		// Derived from the index each time, so rounding never accumulates: 30 frames per second
		// gives 0, 33, 66, 100. The product needs 64 bits, as 32 would overflow after about 4.29
		// million frames.
		return static_cast<uint32_t>(static_cast<uint64_t>(FrameIndex) * 1000 / Settings.FramesPerSecond);
	}

	uint32_t FSyntheticMatch::GetFrameBytes() const
	{
		return FrameHeadBytes + Settings.NumActors * BytesPerActor + Settings.PaddingBytesPerFrame;
	}

	void FSyntheticMatch::WriteFrame(uint32_t FrameIndex, FBytes& Out) const
	{
		FByteWriter W(Out);
		W.Reserve(GetFrameBytes());
		// The length prefix leaves out its own 4 bytes; PeekFrame adds them back.
		W.U32(GetFrameBytes() - 4);
		W.U32(FrameMagic);
		W.U32(FrameIndex);
		W.U32(GetFrameTimeMs(FrameIndex));
		W.U32(Settings.NumActors);
		for (uint32 Actor = 0; Actor < Settings.NumActors; ++Actor)
		{
			WriteActor(W, ActorAt(Settings.Seed, Actor, FrameIndex));
		}
		// Padding from a per-frame LCG: cheap enough for high data rates, still frame-specific.
		uint64 State = Mix(Settings.Seed ^ 0x5A5A5A5Aull, FrameIndex);
		uint32 Remaining = Settings.PaddingBytesPerFrame;
		while (Remaining > 0)
		{
			State = State * 6364136223846793005ull + 1442695040888963407ull;
			// The last step may be shorter: 20 bytes of padding are written as 8, 8 and 4.
			const uint32 Take = std::min<uint32>(Remaining, 8);
			W.Bytes(&State, Take);
			Remaining -= Take;
		}
	}

	void FSyntheticMatch::WriteCheckpoint(uint32_t FrameIndex, FBytes& Out) const
	{
		FByteWriter W(Out);
		// The head is four 32-bit values. Each actor then takes 20 bytes of state, 4 for one value
		// and 40 for ten slots, so 64.
		W.Reserve(16 + static_cast<int64_t>(Settings.NumActors) * 64);
		W.U32(CheckpointMagic);
		W.U32(FrameIndex);
		W.U32(GetFrameTimeMs(FrameIndex));
		W.U32(Settings.NumActors);
		for (uint32 Actor = 0; Actor < Settings.NumActors; ++Actor)
		{
			WriteActor(W, ActorAt(Settings.Seed, Actor, FrameIndex));
			const uint64 H = Mix(Mix(Settings.Seed, Actor), FrameIndex);
			W.U32(static_cast<uint32>(H % 5000));
			for (uint32 Slot = 0; Slot < 10; ++Slot)
			{
				W.U32(static_cast<uint32>(Mix(H, Slot)));
			}
		}
	}

	void FSyntheticMatch::WriteHeader(FBytes& Out) const
	{
		FByteWriter W(Out);
		W.U32(HeaderMagic);
		W.U32(HeaderVersion);
		W.U32(Settings.Seed);
		W.U32(Settings.NumActors);
		W.U32(Settings.FramesPerSecond);
		W.U32(Settings.PaddingBytesPerFrame);
		W.U32(Settings.DurationMs);
		W.U32(Settings.CheckpointIntervalMs);
		W.U32(Settings.bEvents ? 1u : 0u);
		W.Text(HeaderText);
	}

	bool FSyntheticMatch::ReadHeader(const uint8* Data, int64_t Num, FMatchSettings& OutSettings)
	{
		const int64_t TextLength = static_cast<int64_t>(std::strlen(HeaderText));
		// The exact length is tested first, so the reads that follow stay inside the data. The 40
		// bytes are nine values and the text's length field.
		if (Num != 40 + TextLength || ReadU32(Data) != HeaderMagic || ReadU32(Data + 4) != HeaderVersion)
		{
			return false;
		}
		if (ReadU32(Data + 36) != static_cast<uint32>(TextLength) || std::memcmp(Data + 40, HeaderText, static_cast<size_t>(TextLength)) != 0)
		{
			return false;
		}
		FMatchSettings Settings;
		Settings.Seed = ReadU32(Data + 8);
		Settings.NumActors = ReadU32(Data + 12);
		Settings.FramesPerSecond = ReadU32(Data + 16);
		Settings.PaddingBytesPerFrame = ReadU32(Data + 20);
		Settings.DurationMs = ReadU32(Data + 24);
		Settings.CheckpointIntervalMs = ReadU32(Data + 28);
		Settings.bEvents = ReadU32(Data + 32) != 0;
		// Refuse values that would make the player build absurd frames.
		if (Settings.FramesPerSecond == 0 || Settings.FramesPerSecond > 1000 || Settings.NumActors > 100000 || Settings.PaddingBytesPerFrame > 64u * 1024 * 1024)
		{
			return false;
		}
		// The caller's settings are replaced only when every check has passed.
		OutSettings = Settings;
		return true;
	}

	bool FSyntheticMatch::PeekFrame(const uint8* Data, int64_t Num, uint32_t& OutFrameBytes, uint32_t& OutFrameIndex, uint32_t& OutTimeMs)
	{
		if (Num < FrameHeadBytes || ReadU32(Data + 4) != FrameMagic)
		{
			return false;
		}
		// This may exceed Num, since only the head has to be present: the caller must compare the
		// two before using the whole frame. A prefix near the 32-bit limit wraps to a tiny size,
		// which the final test rejects.
		OutFrameBytes = ReadU32(Data) + 4;
		OutFrameIndex = ReadU32(Data + 8);
		OutTimeMs = ReadU32(Data + 12);
		return OutFrameBytes >= FrameHeadBytes;
	}

	bool FSyntheticMatch::PeekCheckpoint(const uint8* Data, int64_t Num, uint32_t& OutFrameIndex)
	{
		if (Num < 16 || ReadU32(Data) != CheckpointMagic)
		{
			return false;
		}
		OutFrameIndex = ReadU32(Data + 4);
		return true;
	}

	bool FSyntheticMatch::IsCheckpointFrame(uint32_t FrameIndex) const
	{
		// The first and last frames never carry a checkpoint. One on the last frame would have no
		// frame after it to play.
		if (Settings.CheckpointIntervalMs == 0 || FrameIndex == 0 || FrameIndex + 1 >= NumFrames)
		{
			return false;
		}
		// True when a multiple of the interval lies between the previous frame and this one. With
		// 1000 ms at 30 frames per second, frame 29 is at 966 and frame 30 at 1000, so the
		// quotient goes from 0 to 1.
		return GetFrameTimeMs(FrameIndex) / Settings.CheckpointIntervalMs > GetFrameTimeMs(FrameIndex - 1) / Settings.CheckpointIntervalMs;
	}

	uint32_t FSyntheticMatch::FirstFrameAtOrAfter(uint32_t TimeMs) const
	{
		// Rounds up: at 30 frames per second, 34 ms gives frame 2 at 66 ms, since frame 1 is at 33
		// ms. A result of NumFrames means that no such frame exists.
		const uint64_t Frame = (static_cast<uint64_t>(TimeMs) * Settings.FramesPerSecond + 999) / 1000;
		return static_cast<uint32_t>(std::min<uint64_t>(Frame, NumFrames));
	}

	void FSyntheticMatch::BuildEvents()
	{
		const uint32 Duration = Settings.DurationMs;
		const uint32 Actors = std::max<uint32>(Settings.NumActors, 2);
		// Drops events that fall after the last frame: at one frame per second, a match of 6900 ms
		// has no frame for an event at 6500. A TimeMs of 0 means unset and takes the frame's time;
		// other values are kept.
		auto AddAt = [&](uint32 TimeMs, FMatchEvent Event) {
			const uint32 Frame = FirstFrameAtOrAfter(TimeMs);
			if (Frame >= NumFrames)
			{
				return;
			}
			Event.FrameIndex = Frame;
			if (Event.TimeMs == 0)
			{
				Event.TimeMs = GetFrameTimeMs(Frame);
			}
			Events.push_back(std::move(Event));
		};

		// Kills: unnamed events, a few per minute.
		for (uint32 Kill = 0;; ++Kill)
		{
			const uint64 H = Mix(Settings.Seed, 0x1000 + Kill);
			// The random part stays below the 20000 ms spacing, so times only increase and the
			// first one past the end can stop the loop.
			const uint64 Time = 6000ull + Kill * 20000ull + H % 8000;
			if (Time > Duration)
			{
				break;
			}
			const uint32 Killer = 1000 + static_cast<uint32>(H >> 20) % Actors;
			// Steps 1 to Actors - 1 places on from the killer, so nobody eliminates themselves.
			// With 4 actors, killer 3 and a step of 3 give (3 + 3) % 4 = 2. Actors is at least 2,
			// which keeps the inner modulus above zero.
			const uint32 Victim = 1000 + (static_cast<uint32>(H >> 40) % (Actors - 1) + 1 + (Killer - 1000)) % Actors;
			static const char* const Weapons[] = {"rifle", "shotgun", "rocket", "knife"};
			FMatchEvent Event;
			Event.Group = "kills";
			Event.Meta = "Actor" + std::to_string(Killer) + " eliminated Actor" + std::to_string(Victim);
			Event.Data = TextBytes("{\"killer\":" + std::to_string(Killer) + ",\"victim\":" + std::to_string(Victim) + ",\"weapon\":\"" + Weapons[(H >> 8) % 4] + "\"}");
			AddAt(static_cast<uint32>(Time), std::move(Event));
		}

		// Rounds: named when they start, updated with the winner when they end.
		constexpr uint32 RoundMs = 120000;
		for (uint32 Round = 0; static_cast<uint64>(Round) * RoundMs + 1000 <= Duration; ++Round)
		{
			const uint32 Start = Round * RoundMs + 1000;
			if (FirstFrameAtOrAfter(Start) >= NumFrames)
			{
				break;
			}
			const uint32 StartFrameTime = GetFrameTimeMs(FirstFrameAtOrAfter(Start));
			const std::string Name = "round" + std::to_string(Round + 1);
			FMatchEvent Started;
			Started.Name = Name;
			Started.Group = "rounds";
			Started.Meta = "round " + std::to_string(Round + 1) + ": in progress";
			Started.Data = TextBytes("{\"round\":" + std::to_string(Round + 1) + ",\"state\":\"in progress\"}");
			AddAt(Start, std::move(Started));

			// The first round ends at 119500, so a match of 100000 ms leaves it in progress.
			const uint64 End = static_cast<uint64>(Round + 1) * RoundMs - 500;
			if (End <= Duration)
			{
				const uint64 H = Mix(Settings.Seed, 0x2000 + Round);
				const std::string Winner = (H & 1) ? "red" : "blue";
				FMatchEvent Finished;
				Finished.Name = Name;
				Finished.Group = "rounds";
				Finished.Meta = "round " + std::to_string(Round + 1) + ": won by " + Winner;
				// The update is written at the end of the round but keeps the event at the round's
				// start.
				Finished.TimeMs = StartFrameTime;
				Finished.Data = TextBytes("{\"round\":" + std::to_string(Round + 1) + ",\"state\":\"finished\",\"winner\":\"" + Winner + "\",\"mvp\":\"Actor" +
					std::to_string(1000 + (H >> 8) % Actors) + "\",\"score\":[" + std::to_string((H >> 16) % 50) + "," + std::to_string((H >> 24) % 50) + "]}");
				AddAt(static_cast<uint32>(End), std::move(Finished));
			}
		}

		// Scoreboard: one named event rewritten every minute; it grows, so it moves in the file.
		for (uint32 Minute = 1; static_cast<uint64>(Minute) * 60000 <= Duration; ++Minute)
		{
			std::string Board;
			// One more row each minute, 3 after the first and 4 after the second, until all actors
			// are shown.
			const uint32 Shown = std::min<uint32>(2 + Minute, Settings.NumActors);
			for (uint32 Row = 0; Row < Shown; ++Row)
			{
				Board += "Actor" + std::to_string(1000 + (Row * 7) % std::max<uint32>(Settings.NumActors, 1)) + ": " + std::to_string(static_cast<uint32>(Mix(Settings.Seed, Minute * 100 + Row) % 40) * Minute) + "\n";
			}
			FMatchEvent Event;
			Event.Name = "scoreboard";
			Event.Group = "score";
			Event.Meta = "after minute " + std::to_string(Minute);
			Event.Data = TextBytes(Board);
			AddAt(Minute * 60000, std::move(Event));
		}

		// RecordMatch walks this list once and needs it ordered by frame. The sort is stable so
		// that events of one frame keep the order they were added in.
		std::stable_sort(Events.begin(), Events.end(), [](const FMatchEvent& A, const FMatchEvent& B) { return A.FrameIndex < B.FrameIndex; });
	}
}
