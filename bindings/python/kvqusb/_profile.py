"""What each generation of the card is: a copy of the library's public card
profiles (kvqusb_profile.hpp), and the rules the package reads from them.

The suite checks this table against the library's value by value; a new
generation is one more row there and here.
"""

import dataclasses
import math
import typing

# The stream flag bits of a second-generation card that the library reads.
STREAM_FLAG_HALF_RATE = 0x04     # the rate code's rate, halved
STREAM_FLAG_TWO_CHANNELS = 0x08  # frames of two; the library sets it

# A deviation from the requested rate above this (relative) is worth telling.
RATE_DEVIATION_WARNING = 1e-4


@dataclasses.dataclass(frozen=True)
class RateRule:
    """A base clock divided by a whole number, or a short list of rates."""

    base_clock_hz: float = 0.0   # 0 for a list
    min_divider: int = 0
    max_divider: int = 0
    min_hz: float = 0.0          # the requests the library takes, both ends included
    max_hz: float = 0.0
    rates: typing.Tuple[float, ...] = ()
    code_unit_hz: float = 0.0

    @property
    def divided(self):
        return self.base_clock_hz > 0


@dataclasses.dataclass(frozen=True)
class CardProfile:
    generation: int
    name: str
    product_id: int
    driver_text: bytes           # the record's DriverName, Windows-1252
    rates_text: str
    rate: RateRule
    default_rate: float
    frame_lengths: typing.Tuple[int, ...]
    packet_is_link_max: bool
    max_packet_full_speed: int
    max_packet_high_speed: int
    packets_per_second_full_speed: int
    packets_per_second_high_speed: int
    max_packet_bytes: int
    min_buffer: int
    max_buffer: int
    stream_flag_bits: int
    max_stream_rate: float
    has_ready_query: bool
    ready_timeout_ms: int
    ready_poll_ms: int
    settle_ms: int
    link_speed_low_byte: bool
    set_parameters_length: int
    optimal_derived: bool
    optimal_packets_per_buffer: int
    optimal_rate: float
    optimal_packet: int
    optimal_buffer: int


PROFILES = (
    CardProfile(
        generation=1, name="V1.x", product_id=0x00F1,
        driver_text=b"Windows\xae driver of KVQ USB V1.x A/D card",
        rates_text="1250 Hz to 500 kHz",
        rate=RateRule(base_clock_hz=10000000.0, min_divider=20, max_divider=8000,
                      min_hz=1250.0, max_hz=500000.0),
        default_rate=100000.0, frame_lengths=(1, 2, 4), packet_is_link_max=False,
        max_packet_full_speed=511, max_packet_high_speed=512,
        packets_per_second_full_speed=999, packets_per_second_high_speed=7992,
        max_packet_bytes=1024, min_buffer=1, max_buffer=0x10000,
        stream_flag_bits=0, max_stream_rate=0.0,
        has_ready_query=False, ready_timeout_ms=0, ready_poll_ms=0, settle_ms=300,
        link_speed_low_byte=False, set_parameters_length=7,
        optimal_derived=True, optimal_packets_per_buffer=62,
        optimal_rate=0.0, optimal_packet=0, optimal_buffer=0),
    CardProfile(
        generation=2, name="V2.x", product_id=0x00F3,
        driver_text=b"Windows\xae driver of KVQ USB V2.x A/D card",
        rates_text="6, 12 or 24 MHz",
        rate=RateRule(min_hz=6000000.0, max_hz=24000000.0,
                      rates=(6000000.0, 12000000.0, 24000000.0), code_unit_hz=1000000.0),
        default_rate=6000000.0, frame_lengths=(1, 2), packet_is_link_max=True,
        max_packet_full_speed=511, max_packet_high_speed=512,
        packets_per_second_full_speed=999, packets_per_second_high_speed=7992,
        max_packet_bytes=1024, min_buffer=0x4000, max_buffer=0x200000,
        stream_flag_bits=STREAM_FLAG_HALF_RATE | STREAM_FLAG_TWO_CHANNELS,
        max_stream_rate=12582912.0,
        has_ready_query=True, ready_timeout_ms=2000, ready_poll_ms=10, settle_ms=0,
        link_speed_low_byte=True, set_parameters_length=8,
        optimal_derived=False, optimal_packets_per_buffer=0,
        optimal_rate=6000000.0, optimal_packet=512, optimal_buffer=0x100000),
)


def profile_for(generation):
    """The row of generation 1 or 2, or None."""
    for profile in PROFILES:
        if profile.generation == generation:
            return profile
    return None


def profile_for_driver_text(text):
    """The row whose driver text (bytes) the library put into a record."""
    for profile in PROFILES:
        if profile.driver_text == text:
            return profile
    return None


def frame_length_allowed(profile, frame):
    return frame in profile.frame_lengths


def rate_in_range(profile, frequency):
    """Whether the library takes the request; a NaN lies nowhere."""
    if profile.rate.divided:
        return profile.rate.min_hz <= frequency <= profile.rate.max_hz
    return frequency in profile.rate.rates


def clock_divider(profile, frequency):
    """The library's divider of a divided clock for a request (0 outside)."""
    if not profile.rate.divided or not rate_in_range(profile, frequency):
        return 0
    base = profile.rate.base_clock_hz
    quotient = base / frequency
    remainder = math.fmod(base, frequency)
    return int(math.ceil(quotient) if remainder >= 0.5 else math.floor(quotient))


def achieved_rate(profile, frequency):
    if not rate_in_range(profile, frequency):
        return 0.0
    if not profile.rate.divided:
        return frequency
    return profile.rate.base_clock_hz / clock_divider(profile, frequency)


def stream_rate(profile, frequency, stream_flags):
    """Samples per second on the link, all channels together: halved by the
    half-rate flag, doubled for frames of two (where the generation has them)."""
    flags = stream_flags & profile.stream_flag_bits
    rate = frequency
    if flags & STREAM_FLAG_HALF_RATE:
        rate /= 2
    if flags & STREAM_FLAG_TWO_CHANNELS:
        rate *= 2
    return rate


@dataclasses.dataclass(frozen=True)
class NearestRate:
    requested: float
    send: float        # what to put into SamplingFrequency
    achieved: float    # what the card samples at once `send` is sent
    deviation: float   # (achieved - requested) / requested
    in_range: bool     # the request lies within the generation's rates
    divider: int       # a divided clock's divider; 0 for a list


def nearest_rate(profile, requested):
    """The achievable rate nearest ``requested`` and the frequency to send for
    it; outside the generation's rates the request is sent as it is."""
    requested = float(requested)
    if not math.isfinite(requested) or requested <= 0:
        return NearestRate(requested, requested, 0.0, 0.0, False, 0)
    rule = profile.rate
    in_range = rule.min_hz <= requested <= rule.max_hz
    divider = 0
    achieved = 0.0
    if rule.divided:
        quotient = rule.base_clock_hz / requested
        for d in (math.floor(quotient), math.ceil(quotient)):
            d = min(max(d, rule.min_divider), rule.max_divider)
            rate = rule.base_clock_hz / d
            if divider == 0 or abs(rate - requested) < abs(achieved - requested):
                divider, achieved = d, rate
    else:
        for i, rate in enumerate(rule.rates):
            if i == 0 or abs(rate - requested) < abs(achieved - requested):
                achieved = rate
    send = achieved if in_range else requested
    return NearestRate(requested, send, achieved, (achieved - requested) / requested,
                       in_range, int(divider))
