/*
 * Generates a repeatable match in which each actor's state is computed from the seed, the actor
 * and the frame number alone. Nothing is carried from frame to frame, so any frame or checkpoint
 * can be written on its own and the two agree. The FSyntheticMatch constructor settles the
 * settings, the frame count and the sorted events; the Write methods then append bytes through
 * FByteWriter. ReadHeader, PeekFrame and PeekCheckpoint read those layouts back at fixed offsets,
 * so writer and reader have to change together.
 */
#include "synthetic/SyntheticMatch.h"

#include <algorithm>
#include <cstring>

namespace LocalReplayTool
{
	namespace
	{
		// SplitMix64: a well-mixed 64-bit value from a counter.
		uint64 Mix(uint64 X)
		{
			X += 0x9E3779B97F4A7C15ull;
			X = (X ^ (X >> 30)) * 0xBF58476D1CE4E5B9ull;
			X = (X ^ (X >> 27)) * 0x94D049BB133111EBull;
			return X ^ (X >> 31);
		}

		uint64 Mix(uint64 A, uint64 B)
		{
			// B is mixed before it is combined, so swapping the arguments gives another value.
			// Unsigned overflow wraps, which the hash relies on.
			return Mix(A * 0x100000001B3ull ^ Mix(B));
		}

		// Reflects V into [-Limit, Limit]: actors bounce off the walls of the arena.
		int32 Bounce(int64 V, int64 Limit)
		{
			// With Limit 10 the period is 40: V = 13 gives M = 23 and so 30 - 23 = 7, three steps
			// back from the wall. V = -12 gives M = -2, raised to 38, and so -8.
			const int64 Period = 4 * Limit;
			int64 M = (V + Limit) % Period;
			if (M < 0)
			{
				M += Period;
			}
			return static_cast<int32>(M < 2 * Limit ? M - Limit : 3 * Limit - M);
		}

		// What the network layer knows of an actor in one frame, quantised as it sends it:
		// position in centimetres, yaw in 1/65536 of a turn, health 0 to 100.
		struct FActorState
		{
			int32 X = 0;
			int32 Y = 0;
			int32 Z = 0;
			uint16 Yaw = 0;
			uint8 Health = 100;
			uint8 Class = 0;
			// Frames since the actor last spawned (0: it spawns in this frame).
			uint32 Age = 0;
		};

		constexpr int64 ArenaHalfWidth = 500000; // 5 km across
		constexpr uint32 BurstPeriodFrames = 600;
		constexpr uint32 BurstLengthFrames = 4;
		constexpr uint32 ProjectilesPerBurstFrame = 16;

		// How long actor Actor's lives last, in frames: 20 to 50 s at 30 fps.
		uint32 LifeFrames(uint32 Seed, uint32 Actor)
		{
			// Gives 600 to 1499 frames. It is never zero, which ActorAt needs because it divides
			// by it.
			return 600 + static_cast<uint32>(Mix(Seed ^ 0x11FEu, Actor) % 900);
		}

		// The frame of the burst in burst window Window, or UINT32_MAX when that window has none.
		uint32 BurstStart(uint32 Seed, uint32 Window)
		{
			const uint64 H = Mix(Seed ^ 0xB0B0u, Window);
			// The low two bits leave one window in four without a burst. The offset is at most
			// 595, so a burst of 4 frames ends inside its window and IsBurstFrame has to look at
			// one window only.
			return (H & 3) == 0 ? UINT32_MAX : Window * BurstPeriodFrames + static_cast<uint32>((H >> 8) % (BurstPeriodFrames - BurstLengthFrames));
		}

		bool IsBurstFrame(uint32 Seed, uint32 FrameIndex)
		{
			const uint32 Start = BurstStart(Seed, FrameIndex / BurstPeriodFrames);
			return Start != UINT32_MAX && FrameIndex >= Start && FrameIndex < Start + BurstLengthFrames;
		}

		// Small noise of a frame, in one frame of four: what makes the changes of a running actor
		// differ now and then (a step aside, a glance).
		int32 Jitter(uint64 H, uint32 FrameIndex, int32 Range)
		{
			const uint64 R = Mix(H, FrameIndex);
			// With Range 2 the remainder is 0 to 4, so the noise runs from -2 to 2.
			return (R & 3) != 0 ? 0 : static_cast<int32>((R >> 2) % static_cast<uint64>(2 * Range + 1)) - Range;
		}

		// Must stay a pure function of its arguments: WriteUpdate calls it for two neighbouring
		// frames and WriteCheckpoint calls it again for the same frame.
		FActorState ActorAt(uint32 Seed, uint32 Actor, uint32 FrameIndex)
		{
			const uint32 Life = LifeFrames(Seed, Actor);
			// Actors join at different times: their lives are staggered.
			const uint32 Shifted = FrameIndex + static_cast<uint32>(Mix(Seed ^ 0x5717u, Actor) % Life);
			// With Life 700 and a shift of 650, frame 100 becomes 750: life 1, age 50, spawned in
			// frame 50. Frame 20 becomes 670, older than the match itself, so its spawn is held at
			// frame 0.
			const uint32 LifeIndex = Shifted / Life;
			const uint32 Age = Shifted % Life;
			const uint32 Spawned = FrameIndex - std::min(FrameIndex, Age);
			// Includes the life's number, so each respawn draws a new place, speed and height.
			const uint64 H = Mix(Mix(Seed, Actor), LifeIndex);

			FActorState State;
			// In the first frame all actors count as just spawned, so that frame carries
			// everyone's full state.
			State.Age = FrameIndex == 0 ? 0 : Age;
			State.Class = static_cast<uint8>(Actor % 5);
			// Runs in spurts: 3 s running, then a pause of 1 to 2 s standing still.
			auto Travelled = [&](uint32 Frame) {
				// Counts the frames spent running since the spawn. With Cycle 100 a round takes
				// 190 frames, so Local 250 gives 90 + 60 = 150. Frame must not lie before Spawned,
				// or the subtraction wraps.
				const uint32 Local = Frame - Spawned;
				const uint32 Cycle = 90 + static_cast<uint32>(H % 60);
				return static_cast<int64>(Local / (90 + Cycle)) * 90 + std::min<uint32>(Local % (90 + Cycle), 90);
			};
			const int64 Run = Travelled(FrameIndex);
			const int64 VX = static_cast<int64>((H >> 8) % 41) - 20;
			const int64 VY = static_cast<int64>((H >> 16) % 41) - 20;
			// The first test keeps FrameIndex - 1 from falling before the spawn.
			const bool bRunning = FrameIndex > Spawned && Travelled(FrameIndex) != Travelled(FrameIndex - 1);
			// Position follows from the start point and the running frames, folded back at the
			// walls. Noise is added only while running, so a resting actor stays exactly still and
			// has no movement to send.
			State.X = Bounce(static_cast<int64>((H >> 24) % (2 * ArenaHalfWidth)) - ArenaHalfWidth + Run * VX + (bRunning ? Jitter(H, FrameIndex, 2) : 0), ArenaHalfWidth);
			State.Y = Bounce(static_cast<int64>((H >> 40) % (2 * ArenaHalfWidth)) - ArenaHalfWidth + Run * VY + (bRunning ? Jitter(H ^ 1, FrameIndex, 2) : 0), ArenaHalfWidth);
			// The bob is a triangle over 12 running frames, rising from 0 to 24 and falling again.
			State.Z = static_cast<int32>((H >> 4) % 3000) + (bRunning ? static_cast<int32>(Run % 12 < 6 ? Run % 12 : 12 - Run % 12) * 4 : 0);
			// The cast wraps the angle at a full turn.
			State.Yaw = static_cast<uint16>((H >> 32) + Run * 91 + (bRunning ? Jitter(H ^ 2, FrameIndex, 8) : 0));
			// Hurt by the bursts it lived through, healed slowly.
			uint32 Damage = 0;
			for (uint32 Window = Spawned / BurstPeriodFrames; Window <= FrameIndex / BurstPeriodFrames; ++Window)
			{
				const uint32 Start = BurstStart(Seed, Window);
				if (Start != UINT32_MAX && Start >= Spawned && Start <= FrameIndex)
				{
					// Each burst since the spawn costs 5 to 34 points, and one point heals per 60
					// frames lived. After 300 frames and a hit of 20 the health is 100 - (20 - 5)
					// = 85. Damage is capped at 95, so health never drops below 5.
					Damage += 5 + static_cast<uint32>(Mix(H, Window) % 30);
				}
			}
			const uint32 Healed = (FrameIndex - Spawned) / 60;
			State.Health = static_cast<uint8>(100 - std::min<uint32>(95, Damage > Healed ? Damage - Healed : 0));
			return State;
		}

		// Shared by spawn updates and checkpoints. It takes 16 bytes, a size that the reservation
		// in WriteCheckpoint counts on.
		void WriteFullState(FByteWriter& W, const FActorState& S)
		{
			W.I32(S.X);
			W.I32(S.Y);
			W.I32(S.Z);
			W.U16(S.Yaw);
			W.U8(S.Health);
			W.U8(S.Class);
		}

		// The first three combine and announce which fields follow, in this order. SpawnedNow and
		// Projectile are written alone and each stand for a fixed layout.
		enum EUpdateFlags : uint8
		{
			Moved = 1,
			Turned = 2,
			HealthChanged = 4,
			SpawnedNow = 8,
			Projectile = 16,
		};

		// The update actor Actor sends in frame FrameIndex (nothing when nothing changed).
		void WriteUpdate(FByteWriter& W, uint32 Seed, uint32 Actor, uint32 FrameIndex, bool bBurst, uint32& InOutCount)
		{
			const FActorState Now = ActorAt(Seed, Actor, FrameIndex);
			const uint16 Id = static_cast<uint16>(Actor + 1);
			// A spawn sends everything, as the frame before belongs to another life. Since Age is
			// 0 in frame 0, this also keeps FrameIndex - 1 below from wrapping.
			if (Now.Age == 0)
			{
				W.U16(Id);
				W.U8(SpawnedNow);
				WriteFullState(W, Now);
				++InOutCount;
				return;
			}
			const FActorState Before = ActorAt(Seed, Actor, FrameIndex - 1);
			uint8 Flags = 0;
			Flags |= (Now.X != Before.X || Now.Y != Before.Y || Now.Z != Before.Z) ? Moved : 0;
			Flags |= Now.Yaw != Before.Yaw ? Turned : 0;
			// During a burst all actors send their health, changed or not, which makes those
			// frames larger.
			Flags |= (Now.Health != Before.Health || bBurst) ? HealthChanged : 0;
			if (Flags == 0)
			{
				return;
			}
			W.U16(Id);
			W.U8(Flags);
			if (Flags & Moved)
			{
				// X and Y change by at most 24 a frame, 20 from speed and 4 from noise, so the
				// clamp does not bite at these speeds.
				W.U16(static_cast<uint16>(static_cast<int16>(std::clamp(Now.X - Before.X, -32768, 32767))));
				W.U16(static_cast<uint16>(static_cast<int16>(std::clamp(Now.Y - Before.Y, -32768, 32767))));
				W.U16(static_cast<uint16>(static_cast<int16>(std::clamp(Now.Z - Before.Z, -32768, 32767))));
			}
			if (Flags & Turned)
			{
				// The difference wraps like the angle: from 65500 to 55 is sent as 91.
				W.U16(static_cast<uint16>(Now.Yaw - Before.Yaw));
			}
			if (Flags & HealthChanged)
			{
				W.U8(Now.Health);
			}
			++InOutCount;
		}

		uint32 Bytes32(uint64 H)
		{
			return static_cast<uint32>(H ^ (H >> 32));
		}

		uint32 ReadU32(const uint8* Data)
		{
			uint32 V;
			// Copied because Data need not be aligned. The caller must have checked that four
			// bytes are there.
			std::memcpy(&V, Data, sizeof(V));
			return V;
		}

		TArray<uint8> TextBytes(const std::string& Text)
		{
			TArray<uint8> Out;
			Out.Append(reinterpret_cast<const uint8*>(Text.data()), static_cast<int32>(Text.size()));
			return Out;
		}

		// Part of the header format: ReadHeader refuses a header whose text or length differs.
		const char* const HeaderText = "localreplay synthetic match";
	}

	FByteWriter::~FByteWriter()
	{
		// Reserved bytes already lie in the buffer, so any left over would end up in the output as
		// content.
		checkf(Spare == 0, u"%lld reserved bytes were never written", static_cast<long long>(Spare));
	}

	void FByteWriter::Reserve(int64_t Num)
	{
		if (Num > Spare)
		{
			// Adds only what is lacking: with 10 bytes spare, a request for 16 grows the buffer by
			// 6.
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
		// The unwritten bytes are the last Spare ones, so writing continues where they begin. Data
		// must not point into Out, which the resize above may have moved.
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
		// Frame times are divided by this rate, so zero is raised to one.
		Settings.FramesPerSecond = std::max<uint32_t>(1, Settings.FramesPerSecond);
		// The extra frame is the one at time 0: 10000 ms at 30 fps make 301 frames, the last at
		// exactly 10000 ms. Needed before BuildEvents, which drops events beyond the last frame.
		NumFrames = static_cast<uint32_t>(static_cast<uint64_t>(Settings.DurationMs) * Settings.FramesPerSecond / 1000) + 1;
		if (Settings.bEvents)
		{
			BuildEvents();
		}
	}

	uint32_t FSyntheticMatch::GetFrameTimeMs(uint32_t FrameIndex) const
	{
		// The product is 64 bits wide because 32 bits would overflow after about 4.29 million
		// frames.
		return static_cast<uint32_t>(static_cast<uint64_t>(FrameIndex) * 1000 / Settings.FramesPerSecond);
	}

	uint64_t FSyntheticMatch::EstimateStreamBytes() const
	{
		const uint64_t Typical = FrameHeadBytes + static_cast<uint64_t>(Settings.NumActors) * MovingActorBytes;
		return std::max<uint64_t>(Typical, Settings.MinFrameBytes) * NumFrames;
	}

	void FSyntheticMatch::WriteFrame(uint32_t FrameIndex, FBytes& Out) const
	{
		// Out may already hold other data, so sizes and patches are relative to this point.
		const size_t Start = Out.size();
		FByteWriter W(Out);
		// The zeros here and at offset 16 hold the places of the frame's size and update count,
		// known only at the end.
		W.U32(0);
		W.U32(FrameMagic);
		W.U32(FrameIndex);
		W.U32(GetFrameTimeMs(FrameIndex));
		W.U32(0);
		const bool bBurst = IsBurstFrame(Settings.Seed, FrameIndex);
		uint32 Count = 0;
		for (uint32 Actor = 0; Actor < Settings.NumActors; ++Actor)
		{
			WriteUpdate(W, Settings.Seed, Actor, FrameIndex, bBurst, Count);
		}
		if (bBurst)
		{
			// Projectiles of the explosion: short-lived actors with state of their own.
			for (uint32 Shot = 0; Shot < ProjectilesPerBurstFrame; ++Shot)
			{
				const uint64 H = Mix(Mix(Settings.Seed ^ 0x5407u, FrameIndex), Shot);
				// The high bit marks projectile ids; actor ids count up from 1.
				W.U16(static_cast<uint16>(0x8000 | Shot));
				W.U8(Projectile);
				W.U32(Bytes32(H));
				W.U32(Bytes32(Mix(H)));
				W.U32(Bytes32(Mix(H, 7)));
				++Count;
			}
		}
		// Padding from a per-frame LCG: cheap enough for high data rates, still frame-specific.
		uint64 State = Mix(Settings.Seed ^ 0x5A5A5A5Aull, FrameIndex);
		while (Out.size() - Start < Settings.MinFrameBytes)
		{
			State = State * 6364136223846793005ull + 1442695040888963407ull;
			// The last piece is cut to fit, so a padded frame has exactly MinFrameBytes: 21
			// missing bytes are filled with 8, 8 and 5. Count does not cover the padding.
			const uint32 Take = std::min<uint32>(static_cast<uint32>(Settings.MinFrameBytes - (Out.size() - Start)), 8);
			W.Bytes(&State, Take);
		}
		// The size leaves out its own four bytes; PeekFrame adds them back. Out.size() would
		// include reserved bytes, so nothing may be reserved ahead in this function.
		const uint32 FrameBytes = static_cast<uint32>(Out.size() - Start - 4);
		std::memcpy(Out.data() + Start, &FrameBytes, 4);
		std::memcpy(Out.data() + Start + 16, &Count, 4);
	}

	void FSyntheticMatch::WriteCheckpoint(uint32_t FrameIndex, FBytes& Out) const
	{
		FByteWriter W(Out);
		// Has to match the writes below exactly, or the writer's destructor complains: 16 bytes of
		// head, then per actor 2 for the id, 16 of state, 2 and ten times 2.
		W.Reserve(16 + static_cast<int64_t>(Settings.NumActors) * 40);
		W.U32(CheckpointMagic);
		W.U32(FrameIndex);
		W.U32(GetFrameTimeMs(FrameIndex));
		W.U32(Settings.NumActors);
		for (uint32 Actor = 0; Actor < Settings.NumActors; ++Actor)
		{
			const FActorState State = ActorAt(Settings.Seed, Actor, FrameIndex);
			W.U16(static_cast<uint16>(Actor + 1));
			WriteFullState(W, State);
			// The rest of the actor's replicated properties: score, ammunition and the like.
			const uint64 H = Mix(Mix(Settings.Seed, Actor), FrameIndex / 300);
			W.U16(static_cast<uint16>(H % 50));
			for (uint32 Slot = 0; Slot < 10; ++Slot)
			{
				W.U16(static_cast<uint16>(Mix(H, Slot) % (Slot < 4 ? 200 : 3)));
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
		W.U32(Settings.MinFrameBytes);
		W.U32(Settings.DurationMs);
		W.U32(Settings.CheckpointIntervalMs);
		W.U32(Settings.bEvents ? 1u : 0u);
		W.Text(HeaderText);
	}

	bool FSyntheticMatch::ReadHeader(const uint8* Data, int64_t Num, FMatchSettings& OutSettings)
	{
		const int64_t TextLength = static_cast<int64_t>(std::strlen(HeaderText));
		// The exact length is tested first, so the reads below stay inside Data. Nine numbers take
		// 36 bytes, the text's length 4 more.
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
		Settings.MinFrameBytes = ReadU32(Data + 20);
		Settings.DurationMs = ReadU32(Data + 24);
		Settings.CheckpointIntervalMs = ReadU32(Data + 28);
		Settings.bEvents = ReadU32(Data + 32) != 0;
		// Refuse values that would make the player build absurd frames.
		if (Settings.FramesPerSecond == 0 || Settings.FramesPerSecond > 1000 || Settings.NumActors > 100000 || Settings.MinFrameBytes > 64u * 1024 * 1024)
		{
			return false;
		}
		// Assigned only once all checks have passed; a refused header leaves the caller's settings
		// as they were.
		OutSettings = Settings;
		return true;
	}

	bool FSyntheticMatch::PeekFrame(const uint8* Data, int64_t Num, uint32_t& OutFrameBytes, uint32_t& OutFrameIndex, uint32_t& OutTimeMs)
	{
		if (Num < FrameHeadBytes || ReadU32(Data + 4) != FrameMagic)
		{
			return false;
		}
		// The full size including the length field, so it is the step to the next frame. It may
		// exceed Num: the caller has to check that the whole frame is there.
		OutFrameBytes = ReadU32(Data) + 4;
		OutFrameIndex = ReadU32(Data + 8);
		OutTimeMs = ReadU32(Data + 12);
		// Also catches a size so large that adding four wrapped it round to a small number. The
		// outputs are already set when this returns false.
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
		// The first and the last frame never get a checkpoint, and an interval of zero turns them
		// off.
		if (Settings.CheckpointIntervalMs == 0 || FrameIndex == 0 || FrameIndex + 1 >= NumFrames)
		{
			return false;
		}
		// True for the first frame at or past a multiple of the interval. With 1000 ms at 30 fps,
		// frame 29 is at 966 ms and frame 30 at 1000, so frame 30 is chosen.
		return GetFrameTimeMs(FrameIndex) / Settings.CheckpointIntervalMs > GetFrameTimeMs(FrameIndex - 1) / Settings.CheckpointIntervalMs;
	}

	uint32_t FSyntheticMatch::FirstFrameAtOrAfter(uint32_t TimeMs) const
	{
		// Rounds up: 50 ms at 30 fps gives 2499 / 1000 = frame 2, at 66 ms. A result of NumFrames
		// means the time lies after the last frame.
		const uint64_t Frame = (static_cast<uint64_t>(TimeMs) * Settings.FramesPerSecond + 999) / 1000;
		return static_cast<uint32_t>(std::min<uint64_t>(Frame, NumFrames));
	}

	void FSyntheticMatch::BuildEvents()
	{
		AddKills();
		AddRounds();
		AddScoreboards();
		// The recorder walks the events in frame order. The sort is stable so that events of one
		// frame keep the order they were added in, a round's start ahead of its finish.
		std::stable_sort(Events.begin(), Events.end(), [](const FMatchEvent& A, const FMatchEvent& B) { return A.FrameIndex < B.FrameIndex; });
	}

	void FSyntheticMatch::AddEventAt(uint32_t TimeMs, FMatchEvent Event)
	{
		const uint32 Frame = FirstFrameAtOrAfter(TimeMs);
		if (Frame >= NumFrames)
		{
			return;
		}
		Event.FrameIndex = Frame;
		// Zero stands for no time given; a time set by the caller is kept even if it differs from
		// the frame that writes the event.
		if (Event.TimeMs == 0)
		{
			Event.TimeMs = GetFrameTimeMs(Frame);
		}
		Events.push_back(std::move(Event));
	}

	// Kills: unnamed events, a few per minute.
	void FSyntheticMatch::AddKills()
	{
		// At least two, since the victim is drawn from Actors - 1 others.
		const uint32 Actors = std::max<uint32>(Settings.NumActors, 2);
		for (uint32 Kill = 0;; ++Kill)
		{
			const uint64 H = Mix(Settings.Seed, 0x1000 + Kill);
			// One kill per 20 s slot, moved by less than 8 s, so the times rise and the first one
			// past the end can stop the loop.
			const uint64 Time = 6000ull + Kill * 20000ull + H % 8000;
			if (Time > Settings.DurationMs)
			{
				break;
			}
			const uint32 Killer = 1000 + static_cast<uint32>(H >> 20) % Actors;
			// Steps 1 to Actors - 1 places on from the killer, so nobody eliminates themselves:
			// with 5 actors, killer 1003 and a draw of 2, the victim is 1001.
			const uint32 Victim = 1000 + (static_cast<uint32>(H >> 40) % (Actors - 1) + 1 + (Killer - 1000)) % Actors;
			static const char* const Weapons[] = {"rifle", "shotgun", "rocket", "knife"};
			FMatchEvent Event;
			Event.Group = "kills";
			Event.Meta = "Actor" + std::to_string(Killer) + " eliminated Actor" + std::to_string(Victim);
			Event.Data = TextBytes("{\"killer\":" + std::to_string(Killer) + ",\"victim\":" + std::to_string(Victim) + ",\"weapon\":\"" + Weapons[(H >> 8) % 4] + "\"}");
			AddEventAt(static_cast<uint32>(Time), std::move(Event));
		}
	}

	// Rounds: named when they start, updated with the winner when they end.
	void FSyntheticMatch::AddRounds()
	{
		const uint32 Duration = Settings.DurationMs;
		const uint32 Actors = std::max<uint32>(Settings.NumActors, 2);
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
			AddEventAt(Start, std::move(Started));

			const uint64 End = static_cast<uint64>(Round + 1) * RoundMs - 500;
			// A round that the match cuts short gets no update and stays in progress.
			if (End <= Duration)
			{
				const uint64 H = Mix(Settings.Seed, 0x2000 + Round);
				const std::string Winner = (H & 1) ? "red" : "blue";
				FMatchEvent Finished;
				Finished.Name = Name;
				Finished.Group = "rounds";
				Finished.Meta = "round " + std::to_string(Round + 1) + ": won by " + Winner;
				// The update is written in the round's last frames but keeps the start's time, so
				// the event does not move along the timeline.
				Finished.TimeMs = StartFrameTime;
				Finished.Data = TextBytes("{\"round\":" + std::to_string(Round + 1) + ",\"state\":\"finished\",\"winner\":\"" + Winner + "\",\"mvp\":\"Actor" +
					std::to_string(1000 + (H >> 8) % Actors) + "\",\"score\":[" + std::to_string((H >> 16) % 50) + "," + std::to_string((H >> 24) % 50) + "]}");
				AddEventAt(static_cast<uint32>(End), std::move(Finished));
			}
		}
	}

	// Scoreboard: one named event rewritten every minute; it grows, so it moves in the file.
	void FSyntheticMatch::AddScoreboards()
	{
		for (uint32 Minute = 1; static_cast<uint64>(Minute) * 60000 <= Settings.DurationMs; ++Minute)
		{
			std::string Board;
			// Three rows after the first minute and one more each minute, up to the number of
			// actors. Without actors the board is empty.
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
			AddEventAt(Minute * 60000, std::move(Event));
		}
	}
}
