#pragma once

// The system-on-chip GPIO block of board orvhw001 as 32-bit registers: the
// real one maps physical memory, the simulated one models what the
// registers do, so the driver above runs unchanged in tests.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace orvhw001 {

inline constexpr std::size_t kOutputEnable = 0;
inline constexpr std::size_t kInput = 4;
inline constexpr std::size_t kSet = 12;
inline constexpr std::size_t kClear = 16;
inline constexpr std::size_t kWindowBytes = 48;
inline constexpr off_t kWindowAddress = 0x18040000;

class GpioWindow {
  public:
    virtual ~GpioWindow() = default;
    virtual uint32_t read32(std::size_t offset) = 0;
    virtual void write32(std::size_t offset, uint32_t value) = 0;
};

// The register window mapped from the memory device (board_path of
// "/dev/mem"); false with the specified log line when it cannot be had.
class MappedWindow : public GpioWindow {
  public:
    ~MappedWindow() override;
    bool open(const std::string &device);
    uint32_t read32(std::size_t offset) override;
    void write32(std::size_t offset, uint32_t value) override;

  private:
    volatile uint32_t *base_ = nullptr;
};

// The registers as the block behaves: writing a 1 bit to SET or CLEAR
// drives that line's latch high or low; the input register shows the
// latch for output lines and the level a test applied for the others.
class SimulatedWindow : public GpioWindow {
  public:
    uint32_t read32(std::size_t offset) override;
    void write32(std::size_t offset, uint32_t value) override;
    void apply_input(int line, bool level);
    uint32_t latch() const { return latch_.load(); }
    // Writes that were made to each register, for tests.
    uint32_t writes(std::size_t offset) const;

  private:
    std::atomic<uint32_t> enable_{0};
    std::atomic<uint32_t> latch_{0};
    std::atomic<uint32_t> levels_{0};
    std::atomic<uint32_t> set_writes_{0}, clear_writes_{0}, enable_writes_{0};
};

} // namespace orvhw001
