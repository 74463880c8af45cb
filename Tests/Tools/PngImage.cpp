/*
 * Decodes a PNG file into RGBA bytes and tests its pixels against colours within a tolerance. Load
 * fills the image; before it, or after a failed one, every look-up sees white. Has and ColumnIs
 * read through At, so their ranges may run past the edges.
 */
#include "PngImage.h"

#include <png.h>

#include <algorithm>
#include <cstdlib>

FRgb FRgb::FromHex(const std::string& Hex)
{
	// The "#" is optional: "#ff8000" and "ff8000" both give 255, 128, 0. Text without hex digits
	// gives black.
	const unsigned long Value = std::strtoul(Hex.c_str() + (Hex.empty() || Hex[0] != '#' ? 0 : 1), nullptr, 16);
	return {static_cast<int>((Value >> 16) & 0xFF), static_cast<int>((Value >> 8) & 0xFF), static_cast<int>(Value & 0xFF)};
}

int FRgb::DistanceTo(const FRgb& Other) const
{
	return std::max({std::abs(R - Other.R), std::abs(G - Other.G), std::abs(B - Other.B)});
}

bool FPngImage::Load(const std::string& Path, std::string& Error)
{
	// Cleared first, so a failure doesn't leave the previous picture behind.
	ImageWidth = ImageHeight = 0;
	Rgba.clear();
	png_image Image{};
	Image.version = PNG_IMAGE_VERSION;
	if (png_image_begin_read_from_file(&Image, Path.c_str()) == 0)
	{
		Error = Path + ": " + Image.message;
		return false;
	}
	// Must precede PNG_IMAGE_SIZE, which derives the buffer size from the format.
	Image.format = PNG_FORMAT_RGBA;
	std::vector<uint8_t> Pixels(PNG_IMAGE_SIZE(Image));
	// Transparent pixels are laid over white, as a viewer shows them.
	png_color White{255, 255, 255};
	// Row stride 0 means rows without padding, as At's index expects.
	if (png_image_finish_read(&Image, &White, Pixels.data(), 0, nullptr) == 0)
	{
		Error = Path + ": " + Image.message;
		png_image_free(&Image);
		return false;
	}
	ImageWidth = static_cast<int>(Image.width);
	ImageHeight = static_cast<int>(Image.height);
	Rgba = std::move(Pixels);
	return true;
}

FRgb FPngImage::At(int X, int Y) const
{
	if (X < 0 || Y < 0 || X >= ImageWidth || Y >= ImageHeight)
	{
		return {255, 255, 255};
	}
	const size_t At = (static_cast<size_t>(Y) * static_cast<size_t>(ImageWidth) + static_cast<size_t>(X)) * 4;
	// Black at alpha 128 becomes 255 * 127 / 255 = 127.
	const int Alpha = Rgba[At + 3];
	// Blend over white.
	auto Channel = [&](int Value) { return (Value * Alpha + 255 * (255 - Alpha)) / 255; };
	return {Channel(Rgba[At]), Channel(Rgba[At + 1]), Channel(Rgba[At + 2])};
}

bool FPngImage::Has(int X, int Slack, int Top, int Bottom, const FRgb& Colour, int Tolerance) const
{
	for (int Y = Top; Y <= Bottom; ++Y)
	{
		for (int Dx = -Slack; Dx <= Slack; ++Dx)
		{
			if (At(X + Dx, Y).DistanceTo(Colour) <= Tolerance)
			{
				return true;
			}
		}
	}
	return false;
}

// True when Top > Bottom, where Has returns false.
bool FPngImage::ColumnIs(int X, int Top, int Bottom, const FRgb& Colour, int Tolerance) const
{
	for (int Y = Top; Y <= Bottom; ++Y)
	{
		if (At(X, Y).DistanceTo(Colour) > Tolerance)
		{
			return false;
		}
	}
	return true;
}
