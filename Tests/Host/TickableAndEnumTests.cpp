/*
 * Checks two process-wide services through their public calls: the passes that tick registered
 * objects, and the registry of reflected enumerations. The tickable tests build objects that enter
 * a shared list when constructed and leave it when destroyed, run passes by hand, and read back
 * counters and an order log. The enum tests register a small table, look it up by name, value and
 * index, and check that it goes when its owner does. Both services keep global state, so a test
 * must leave nothing registered behind.
 */
#include "CoreMinimal.h"
#include "LogCapture.h"
#include "Tickable/TickableGameObject.h"
#include "UObject/ReflectedEnum.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

// ---------------------------------------------------------------------------------------------
// Tickable objects

namespace
{
	// A recorder whose answers to the tick pass are plain fields, so a test can change them
	// between or during passes. Objects that share one Log show the order of their ticks as well
	// as the number.
	class FTestTickable : public FTickableGameObject
	{
	public:
		explicit FTestTickable(std::vector<FTestTickable*>* InLog = nullptr) : Log(InLog) {}

		void Tick(float DeltaTime) override
		{
			++Ticks;
			LastDelta = DeltaTime;
			if (Log)
			{
				Log->push_back(this);
			}
			if (OnTick)
			{
				OnTick();
			}
			// Deletion comes last because nothing of the object may be touched after it; the log
			// entry and OnTick both need a live object.
			if (bDeleteSelf)
			{
				delete this;
			}
		}
		bool IsTickable() const override { return bTickable; }
		bool IsTickableWhenPaused() const override { return bWhenPaused; }
		ETickableTickType GetTickableTickType() const override { return TickType; }

		int32 Ticks = 0;
		float LastDelta = 0.0f;
		bool bTickable = true;
		bool bWhenPaused = false;
		bool bDeleteSelf = false;
		ETickableTickType TickType = ETickableTickType::Conditional;
		std::function<void()> OnTick;
		std::vector<FTestTickable*>* Log;
	};
}

TEST(TickableTest, EachRegisteredObjectTicksOncePerPassInOrder)
{
	// Guards the absolute counts below: an object left over from another test would shift them.
	ASSERT_EQ(FTickableGameObject::GetNumTickableObjects(), 0);
	std::vector<FTestTickable*> Order;
	FTestTickable First(&Order);
	FTestTickable Second(&Order);
	EXPECT_EQ(FTickableGameObject::GetNumTickableObjects(), 2);

	FTickableGameObject::TickObjects(0.5f);
	EXPECT_EQ(Order, (std::vector<FTestTickable*>{&First, &Second}));
	EXPECT_EQ(First.Ticks, 1);
	EXPECT_EQ(Second.LastDelta, 0.5f);
	{
		FTestTickable Temporary;
		FTickableGameObject::TickObjects(0.1f);
		EXPECT_EQ(Temporary.Ticks, 1);
	}
	FTickableGameObject::TickObjects(0.1f);
	// Three passes ran while First lived: one at 0.5 and two at 0.1.
	EXPECT_EQ(First.Ticks, 3);
	EXPECT_EQ(FTickableGameObject::GetNumTickableObjects(), 2);
}

TEST(TickableTest, TickTypeTickableAndPausedDecideWhoTicks)
{
	FTestTickable Conditional;
	FTestTickable Off;
	Off.bTickable = false;
	FTestTickable Always;
	Always.TickType = ETickableTickType::Always;
	// The Always type has to override this false answer, whereas the same answer keeps Off from
	// ticking.
	Always.bTickable = false;
	FTestTickable Never;
	Never.TickType = ETickableTickType::Never;
	FTestTickable WhenPaused;
	WhenPaused.bWhenPaused = true;

	FTickableGameObject::TickObjects(0.0f);
	EXPECT_EQ(Conditional.Ticks, 1);
	EXPECT_EQ(Off.Ticks, 0);
	EXPECT_EQ(Always.Ticks, 1);
	EXPECT_EQ(Never.Ticks, 0);
	EXPECT_EQ(WhenPaused.Ticks, 1);

	// The second argument marks the pass as paused, so Conditional stays at 1 while WhenPaused
	// goes from 1 to 2.
	FTickableGameObject::TickObjects(0.0f, true);
	EXPECT_EQ(Conditional.Ticks, 1);
	EXPECT_EQ(WhenPaused.Ticks, 2);
	EXPECT_TRUE(Conditional.GetStatId() == TStatId());
}

TEST(TickableTest, ObjectsDestroyedOrCreatedDuringAPass)
{
	std::vector<FTestTickable*> Order;
	auto First = std::make_unique<FTestTickable>(&Order);
	// Held by a raw pointer because the object deletes itself in its tick; an owning pointer would
	// delete it again.
	FTestTickable* SecondRaw = new FTestTickable(&Order);
	SecondRaw->bDeleteSelf = true;
	auto Third = std::make_unique<FTestTickable>(&Order);
	std::unique_ptr<FTestTickable> Created;

	// The first destroys the third before the third's turn, the second destroys itself, and a
	// new object appears mid-pass.
	First->OnTick = [&]() {
		Third.reset();
		Created = std::make_unique<FTestTickable>(&Order);
	};

	FTickableGameObject::TickObjects(1.0f);
	EXPECT_EQ(Order, (std::vector<FTestTickable*>{First.get(), SecondRaw}));
	EXPECT_EQ(Created->Ticks, 0);
	// Three objects, less the third and the second, plus the new one, make 2.
	EXPECT_EQ(FTickableGameObject::GetNumTickableObjects(), 2);

	// Without this, the next pass would replace Created with another new object, whose count would
	// still be 0.
	First->OnTick = nullptr;
	FTickableGameObject::TickObjects(1.0f);
	EXPECT_EQ(First->Ticks, 2);
	EXPECT_EQ(Created->Ticks, 1);
}

TEST(TickableTest, APassStartedFromATickDoesNothing)
{
	FTestTickable Outer;
	// If the inner pass ticked Outer, this callback would start itself again without end.
	Outer.OnTick = []() { FTickableGameObject::TickObjects(1.0f); };
	FTickableGameObject::TickObjects(1.0f);
	EXPECT_EQ(Outer.Ticks, 1);
}

// ---------------------------------------------------------------------------------------------
// Reflected enumerations

namespace
{
	// The jump from 1 to 11 keeps values and indexes apart: index 2 holds value 11, so a lookup
	// that mixed them up would fail.
	TArray<TPair<FString, int64>> ResultEntries()
	{
		return {
			{FString(u"ELocalFileReplayResult::Success"), 0},
			{FString(u"ELocalFileReplayResult::InvalidReplayInfo"), 1},
			{FString(u"ELocalFileReplayResult::Unknown"), 11},
		};
	}
	const FString Package(u"/Script/LocalFileNetworkReplayStreaming");
}

TEST(ReflectedEnumTest, LookupByNameValueAndIndex)
{
	FReflectedEnumRegistration Registration(Package, FString(u"ELocalFileReplayResult"), ResultEntries());
	const FReflectedEnum* Enum = FReflectedEnumRegistry::Get().FindEnum(FString(u"elocalfilereplayresult"));
	ASSERT_NE(Enum, nullptr);
	EXPECT_EQ(Enum, Registration.GetEnum());
	EXPECT_EQ(FReflectedEnumRegistry::Get().FindEnum(FString(u"/Script/LocalFileNetworkReplayStreaming.ELocalFileReplayResult")), Enum);
	EXPECT_EQ(FReflectedEnumRegistry::Get().FindEnum(FString(u"/Script/Other.ELocalFileReplayResult")), nullptr);

	EXPECT_EQ(Enum->GetName(), FString(u"ELocalFileReplayResult"));
	EXPECT_EQ(Enum->GetPackageName(), Package);
	EXPECT_EQ(Enum->NumEnums(), 3);
	EXPECT_EQ(Enum->GetNameByValue(11), FString(u"ELocalFileReplayResult::Unknown"));
	EXPECT_EQ(Enum->GetNameStringByValue(1), FString(u"InvalidReplayInfo"));
	EXPECT_EQ(Enum->GetNameByValue(5), FString());
	EXPECT_EQ(Enum->GetNameStringByValue(-1), FString());
	EXPECT_FALSE(Enum->IsValidEnumValue(5));
	EXPECT_TRUE(Enum->IsValidEnumValue(11));
	EXPECT_EQ(Enum->GetNameStringByIndex(2), FString(u"Unknown"));
	EXPECT_EQ(Enum->GetValueByIndex(2), 11);
	EXPECT_EQ(Enum->GetValueByIndex(3), INDEX_NONE);
	EXPECT_EQ(Enum->GetValueByNameString(FString(u"success")), 0);
	EXPECT_EQ(Enum->GetValueByNameString(FString(u"ELocalFileReplayResult::Unknown")), 11);
	EXPECT_EQ(Enum->GetValueByNameString(FString(u"Missing")), INDEX_NONE);
}

TEST(ReflectedEnumTest, RegistrationLivesAsLongAsItsOwner)
{
	// Counted relative to this, since other enumerations may already be registered.
	const int32 Before = FReflectedEnumRegistry::Get().GetNumEnums();
	{
		FReflectedEnumRegistration Registration(Package, FString(u"EScoped"), {{FString(u"EScoped::A"), 0}});
		EXPECT_EQ(FReflectedEnumRegistry::Get().GetNumEnums(), Before + 1);
		EXPECT_TRUE(FReflectedEnumRegistry::Get().GetEnumPathNames().Contains(FString(u"/Script/LocalFileNetworkReplayStreaming.EScoped")));
	}
	EXPECT_EQ(FReflectedEnumRegistry::Get().GetNumEnums(), Before);
	EXPECT_EQ(FReflectedEnumRegistry::Get().FindEnum(FString(u"EScoped")), nullptr);
}

TEST(ReflectedEnumTest, ADuplicateHidesTheOlderUntilUnregistered)
{
	FLogCapture Capture;
	FReflectedEnumRegistration Older(Package, FString(u"EDup"), {{FString(u"EDup::Old"), 0}});
	// Registered directly, with no owning object, so the test has to unregister it itself.
	const FReflectedEnum* Newer = FReflectedEnumRegistry::Get().RegisterEnum(Package, FString(u"EDup"), {{FString(u"EDup::New"), 0}});
	EXPECT_EQ(Capture.CountAtOrAbove(ELogVerbosity::Warning), 1);
	EXPECT_EQ(FReflectedEnumRegistry::Get().FindEnum(FString(u"EDup")), Newer);
	// Only the newer entry goes, which makes Older's findable again; both use value 0, so the name
	// Old tells them apart.
	EXPECT_TRUE(FReflectedEnumRegistry::Get().UnregisterEnum(Package, FString(u"EDup")));
	EXPECT_EQ(FReflectedEnumRegistry::Get().FindEnum(FString(u"EDup")), Older.GetEnum());
	EXPECT_EQ(Older.GetEnum()->GetNameStringByValue(0), FString(u"Old"));
}
