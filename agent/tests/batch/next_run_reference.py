#!/usr/bin/env python3
"""A second, independent writing of the schedule rules, checked against the agent's own code.

Usage: next_run_reference.py PROBE ZONE SEED
       next_run_reference.py occurrences ZONE FROM TO LEAD

Builds cases for the time zone ZONE from SEED, computes each here, runs the probe program PROBE (built
from the agent's code, see next_run_probe.cpp) with TZ=ZONE on the same cases, and prints every case on
which the two differ. The zone arithmetic here comes from python's zoneinfo (its fold=0 reading of a
wall-clock time for the way back to UTC) and the calendar from python's calendar and datetime modules,
so nothing is shared with the agent but the rules themselves.

Exit status: 0 when every case agrees, 1 when some differ, 2 when the probe could not be run.

The second form reads schedules from standard input, one per line as "<settings>\t<settings from>\t<retry
minutes>", and prints for each one line with the UTC times (decimal seconds, rising) at which its runs fall
from FROM to TO inclusive on the computer's own time in ZONE: each occurrence of the rule in wall-clock
time, from the settings' own time in that zone on, taken back to UTC as zoneinfo's fold=0 does; EVERY
steps its period in UTC from its first run's instant.
Occurrences that land on the same instant (a wall-clock time skipped by the spring change and the one after
the gap) are one run. A skipped wall-clock time lands after the gap, late by the gap's length in wall-clock
time; it is still run when its window (the retry minutes; for EVERY no more than its period, for a daily
WEEKLY no more than a day) has not passed at the scheduler's last recomputation, LEAD seconds before it.
"""

import calendar
import datetime
import os
import random
import subprocess
import sys
import zoneinfo

DAY = 86400
EPOCH = datetime.datetime(1970, 1, 1)
RETRY_MINUTES = [0, 1, 59, 60, 61, 1440, 40320, 43200]
DAY_NAMES = ["Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"]
SKIP_LIMIT = 64  # occurrences before the settings took effect that are skipped at most

ONCE, MONTHLY, WEEKLY, EVERY, MONTHLYWEEK = "ONCE", "MONTHLY", "WEEKLY", "EVERY", "MONTHLYWEEK"


# ---- calendar -------------------------------------------------------------------------------------------

def make(date, at):
    """Seconds of a calendar date and time read as UTC; -1 before 1970 or when negative."""
    (y, m, d), (hh, mm, ss) = date, at
    if y < 1970:
        return -1
    seconds = calendar.timegm((y, m, 1, hh, mm, ss)) + (d - 1) * DAY
    return seconds if seconds >= 0 else -1


def date_of(t):
    moment = EPOCH + datetime.timedelta(seconds=t)
    return (moment.year, moment.month, moment.day)


def day_of_week(date):
    """0 Sunday to 6 Saturday."""
    return (datetime.date(*date).weekday() + 1) % 7


def last_day(y, m):
    return calendar.monthrange(y, m)[1]


def elapsed(t, minutes, now):
    return t > 0 and now > 0 and now - t >= minutes * 60


def shift_month(y, m, delta):
    count = y * 12 + m - 1 + delta
    return count // 12, count % 12 + 1


def nth_weekday(y, m, week, weekday):
    first = day_of_week((y, m, 1))
    day = weekday - first + 1 if first <= weekday else 8 - first + weekday
    return (y, m, day + 7 * (week - 1))


# ---- rules ----------------------------------------------------------------------------------------------

class Schedule:
    def __init__(self, kind, at, date=None, parameter=0, days=(), weekday=0):
        self.kind, self.at, self.date = kind, at, date
        self.parameter, self.days, self.weekday = parameter, set(days), weekday

    def text(self):
        kinds = {
            ONCE: "ONCE",
            MONTHLY: "MONTHLY:%d" % self.parameter,
            EVERY: "EVERY:%d" % self.parameter,
            WEEKLY: "WEEKLY:" + ",".join(DAY_NAMES[d] for d in sorted(self.days)),
            MONTHLYWEEK: "MONTHLYWEEK:%d:%s" % (self.parameter, DAY_NAMES[self.weekday]),
        }
        text = "ENABLED %s AT:%02d-%02d-%02d" % ((kinds[self.kind],) + self.at)
        if self.date is not None:
            text += " DATE:%04d-%02d-%02d" % self.date
        return text


def next_once(s, last, retry, now):
    t = make(s.date, s.at)
    if last > 0 or elapsed(t, retry, now):
        return 0
    return t


def next_every(s, last, retry, now):
    t = make(s.date, s.at)
    if t <= 0:
        return t
    period = s.parameter * 60
    window = min(s.parameter, retry)
    if elapsed(t, window, now):
        t += (now - t) // period * period
        if elapsed(t, window, now):
            t += period
    return t if t > last else t + period


def next_in_months(occurrence, any_other_date_is_new, last, retry, now):
    last_date = date_of(last)
    y, m = date_of(now)[:2]
    before = occurrence(*shift_month(y, m, -1))
    if date_of(before) > last_date and not elapsed(before, retry, now):
        return before
    this = occurrence(y, m)
    new = date_of(this) != last_date if any_other_date_is_new else date_of(this) > last_date
    if new and not elapsed(this, retry, now):
        return this
    return occurrence(*shift_month(y, m, 1))


def next_monthly(s, last, retry, now):
    def occurrence(y, m):
        return make((y, m, min(s.parameter, last_day(y, m))), s.at)
    return next_in_months(occurrence, True, last, retry, now)


def next_monthly_week(s, last, retry, now):
    def occurrence(y, m):
        return make(nth_weekday(y, m, s.parameter, s.weekday), s.at)
    return next_in_months(occurrence, False, last, retry, now)


def next_weekly(s, last, retry, now):
    if not s.days:
        return 0
    today = make(date_of(now), s.at)

    def listed(t):
        return day_of_week(date_of(t)) in s.days

    before = today
    for _ in range(8):
        if listed(before) and before < now:
            break
        before -= DAY
    after = today
    for _ in range(8):
        if listed(after) and after >= now and after > last:
            break
        after += DAY
    if before > last:
        window = min((after - before) // 60, retry)
        if not elapsed(before, window, now):
            return before
    return after


RULES = {ONCE: next_once, EVERY: next_every, MONTHLY: next_monthly, MONTHLYWEEK: next_monthly_week,
         WEEKLY: next_weekly}


def next_run(s, last, retry, now):
    return RULES[s.kind](s, last, max(retry, 0), now)


def effective_next_run(s, effective_from, last, retry, now):
    if s.kind == ONCE and last < effective_from:
        last = 0
    t = next_run(s, last, retry, now)
    skipped = 0
    while t > 0 and t < effective_from:
        if skipped == SKIP_LIMIT:
            return 0
        t = next_run(s, t, retry, now)
        skipped += 1
    return t


# ---- zones ----------------------------------------------------------------------------------------------

class Local:
    def __init__(self, zone):
        self.tz = zoneinfo.ZoneInfo(zone)

    def from_utc(self, t):
        if t <= 0:
            return t
        return t + int(datetime.datetime.fromtimestamp(t, self.tz).utcoffset().total_seconds())

    def to_utc(self, z):
        if z <= 0:
            return z
        wall = EPOCH + datetime.timedelta(seconds=z)
        return int(wall.replace(tzinfo=self.tz, fold=0).timestamp())


class Utc:
    def from_utc(self, t):
        return t

    def to_utc(self, z):
        return z


def next_run_in_utc(s, converter, settings_from, previous, retry, now):
    # A previous start after now is the clock having gone back: the schedule goes on from now.
    if previous > now:
        previous = now
    if s.kind == EVERY:
        # A period is a span of real time: EVERY steps in UTC from its first run's instant.
        first = converter.to_utc(make(s.date, s.at))
        if first <= 0:
            return 0, 0
        at = (first % DAY // 3600, first % 3600 // 60, first % 60)
        utc_schedule = Schedule(EVERY, at, date=date_of(first), parameter=s.parameter)
        utc_time = effective_next_run(utc_schedule, settings_from, previous, retry, now)
        if utc_time <= 0 or utc_time <= previous:
            return converter.from_utc(utc_time), 0
        return converter.from_utc(utc_time), utc_time
    zone_time = effective_next_run(s, converter.from_utc(settings_from), converter.from_utc(previous), retry,
                                   converter.from_utc(now))
    utc_time = converter.to_utc(zone_time)
    if utc_time > 0 and utc_time <= previous:
        return zone_time, 0
    return zone_time, utc_time


def transitions(tz, first_year, last_year):
    """UTC instants in [first_year, last_year] at which the zone's offset changes."""
    def offset(t):
        return datetime.datetime.fromtimestamp(t, tz).utcoffset()

    start = calendar.timegm((first_year, 1, 1, 0, 0, 0))
    end = calendar.timegm((last_year + 1, 1, 1, 0, 0, 0))
    found = []
    t, current = start, offset(start)
    while t < end:
        following = offset(t + DAY)
        if following != current:
            low, high = t, t + DAY
            while high - low > 1:
                middle = (low + high) // 2
                if offset(middle) == current:
                    low = middle
                else:
                    high = middle
            found.append(high)
            current = following
        t += DAY
    return found


# ---- cases ----------------------------------------------------------------------------------------------

class Cases:
    def __init__(self, zone, seed):
        self.rng = random.Random(seed)
        self.local = Local(zone)
        self.utc = Utc()
        self.runs = []      # (schedule, zone name, settings from, previous start, retry, now)
        self.converts = []  # seconds

    def zone_name(self):
        # Mostly the computer's own zone, in any case, and now and then UTC.
        return self.rng.choice(["LOCALTIME", "LOCALTIME", "LOCALTIME", "localtime", "LocalTime", "UTC", ""])

    def converter(self, zone_name):
        return self.local if zone_name.upper() == "LOCALTIME" else self.utc

    def retry(self):
        return self.rng.choice(RETRY_MINUTES)

    def add(self, schedule, now, previous=None, settings_from=None, retry=None, zone_name=None):
        zone_name = self.zone_name() if zone_name is None else zone_name
        retry = self.retry() if retry is None else retry
        converter = self.converter(zone_name)
        if previous is None:
            previous = self.previous(schedule, converter, retry, now)
        if settings_from is None:
            settings_from = self.settings_from(previous, now)
        self.runs.append((schedule, zone_name, settings_from, previous, retry, now))

    def previous(self, schedule, converter, retry, now):
        """No run yet, some earlier time, a time after now (the clock went back), or most often the run
        that this reference would have handed over at an earlier moment."""
        choice = self.rng.random()
        if choice < 0.2:
            return 0
        if choice < 0.35:
            return now - self.rng.randint(0, 40 * DAY)
        if choice < 0.45:
            return now + self.rng.randint(1, 9 * DAY)
        earlier = now - self.rng.choice([60, 3600, DAY, 7 * DAY, 31 * DAY, self.rng.randint(1, 40 * DAY)])
        _, run = next_run_in_utc(schedule, converter, 0, 0, retry, earlier)
        return run if run > 0 and run <= now else 0

    def settings_from(self, previous, now):
        choice = self.rng.random()
        if choice < 0.3:
            return 0
        if choice < 0.6:
            return now - self.rng.randint(0, 60 * DAY)
        if choice < 0.8 and previous > 0:
            return previous + self.rng.randint(-DAY, DAY)
        return now + self.rng.randint(-3600, 3600)

    def random_schedule(self, now, at=None):
        rng = self.rng
        at = at or (rng.randrange(24), rng.choice([0, 0, 15, 30, 45, rng.randrange(60)]), rng.choice([0, rng.randrange(60)]))
        near = date_of(now + rng.randint(-45 * DAY, 10 * DAY))
        kind = rng.choice([ONCE, EVERY, MONTHLY, MONTHLYWEEK, WEEKLY])
        if kind == ONCE:
            return Schedule(ONCE, at, date=near)
        if kind == EVERY:
            start = date_of(now - rng.choice([0, DAY, rng.randint(0, 400 * DAY)]))
            return Schedule(EVERY, at, date=rng.choice([start, near]),
                            parameter=rng.choice([1, 15, 60, 61, 90, 1440, 10080, rng.randint(1, 50000)]))
        if kind == MONTHLY:
            return Schedule(MONTHLY, at, parameter=rng.choice([1, 15, 28, 29, 30, 31, rng.randint(1, 31)]))
        if kind == MONTHLYWEEK:
            weekday = rng.randrange(7)
            return Schedule(MONTHLYWEEK, at, parameter=rng.randint(1, 4), days=[weekday], weekday=weekday)
        days = set(range(7)) if rng.random() < 0.3 else set(rng.sample(range(7), rng.randint(1, 6)))
        return Schedule(WEEKLY, at, days=days)

    def build(self, zone):
        rng = self.rng
        # Seeded random moments from 1971 to 2099.
        low, high = calendar.timegm((1971, 1, 1, 0, 0, 0)), calendar.timegm((2099, 12, 31, 0, 0, 0))
        for _ in range(1200):
            now = rng.randint(low, high)
            self.add(self.random_schedule(now), now)
            self.converts.append(now)

        # Each change of offset from 2020 to 2030, two hours either side, with runs set at the wall-clock
        # times that the change skips or repeats and at its edges.
        for change in transitions(self.local.tz, 2020, 2030):
            before = self.local.from_utc(change - 1) - (change - 1)
            after = self.local.from_utc(change) - change
            wall_start, wall_end = change + min(before, after), change + max(before, after)
            walls = sorted({wall_start - 60, wall_start, (wall_start + wall_end) // 2, wall_end - 1, wall_end})
            for step in range(-8, 9):
                self.converts.append(change + step * 900)
                self.converts.append(wall_start + step * 900)
            for wall in walls:
                at = tuple((EPOCH + datetime.timedelta(seconds=wall)).timetuple()[3:6])
                day = date_of(wall)
                schedules = [
                    Schedule(WEEKLY, at, days=range(7)),
                    Schedule(ONCE, at, date=day),
                    Schedule(EVERY, (0, 0, 0), date=date_of(wall - 3 * DAY), parameter=15),
                    Schedule(EVERY, at, date=date_of(wall - 2 * DAY), parameter=60),
                    Schedule(MONTHLY, at, parameter=day[2]),
                ]
                if day[2] <= 28:
                    weekday = day_of_week(day)
                    schedules.append(Schedule(MONTHLYWEEK, at, parameter=(day[2] - 1) // 7 + 1,
                                              days=[weekday], weekday=weekday))
                for schedule in schedules:
                    for step in rng.sample(range(-8, 9), 4):
                        self.add(schedule, change + step * 900, zone_name="LOCALTIME")

        # The ends of months, the leap day of 2024 and the February of 2100, which has none.
        for year, month in [(2023, 1), (2023, 2), (2023, 4), (2024, 1), (2024, 2), (2024, 3), (2100, 2),
                            (2100, 3), (rng.randint(1971, 2099), rng.randint(1, 12))]:
            for day in range(27, last_day(year, month) + 1):
                for parameter in range(28, 32):
                    at = (rng.choice([0, 8, 23]), rng.choice([0, 30]), 0)
                    for hours in (-1, 0, 1, 25):
                        now = calendar.timegm((year, month, day, at[0], at[1], 0)) + hours * 3600
                        self.add(Schedule(MONTHLY, at, parameter=parameter), now)
        for day in [(2024, 2, 28), (2024, 2, 29), (2024, 3, 1), (2100, 2, 28), (2100, 3, 1)]:
            at = (9, 0, 0)
            for hours in range(-24, 49, 6):
                now = make(day, at) + hours * 3600
                self.add(Schedule(ONCE, at, date=day), now)
                self.add(Schedule(EVERY, at, date=(day[0], 2, 27), parameter=1440), now)
                self.add(Schedule(WEEKLY, at, days=[day_of_week(day)]), now)

        # Settings that took effect shortly before now (or take effect soon: the server's clock may be
        # ahead), with long windows: several occurrences can lie before them, and every one of them must
        # be skipped.
        for _ in range(300):
            settings_from = rng.randint(low, high)
            now = settings_from + rng.choice([0, 60, rng.randint(0, 2 * DAY), -rng.randint(0, 3 * 3600)])
            schedule = self.random_schedule(now)
            self.add(schedule, now, previous=rng.choice([0, 0, settings_from - rng.randint(1, 40 * DAY)]),
                     settings_from=settings_from, retry=rng.choice([1440, 40320, 43200]))

        # Now exactly at a run of a daily or weekly schedule whose run before was missed: the missed one
        # is due only until the next one comes.
        for _ in range(150):
            at = (rng.randrange(24), rng.choice([0, 30]), 0)
            now = make(date_of(rng.randint(low, high)), at)
            schedule = Schedule(WEEKLY, at, days=rng.choice([range(7), rng.sample(range(7), 3)]))
            self.add(schedule, now, previous=now - rng.choice([2, 3, 8]) * DAY, settings_from=0,
                     retry=rng.choice([1440, 40320, 43200]), zone_name="UTC")

        # MONTHLYWEEK: each week 1-4 of each weekday, around its occurrence.
        for week in range(1, 5):
            for weekday in range(7):
                for _ in range(3):
                    y, m = rng.randint(1971, 2099), rng.randint(1, 12)
                    at = (rng.randrange(24), rng.choice([0, 30]), 0)
                    occurrence = make(nth_weekday(y, m, week, weekday), at)
                    schedule = Schedule(MONTHLYWEEK, at, parameter=week, days=[weekday], weekday=weekday)
                    for offset in (-DAY, -60, 0, 59 * 60, 61 * 60, DAY, 27 * DAY):
                        self.add(schedule, occurrence + offset)


def run_probe(probe, zone, lines):
    environment = dict(os.environ, TZ=zone)
    result = subprocess.run([probe], input="".join(line + "\n" for line in lines), capture_output=True,
                            text=True, env=environment)
    if result.returncode != 0:
        sys.stderr.write(result.stderr)
        print("the probe ended with status %d" % result.returncode)
        sys.exit(2)
    return result.stdout.splitlines()


# ---- occurrences ----------------------------------------------------------------------------------------

def parse_settings(text):
    """The schedule forms that the scheduler's simulation uses; None for any other text."""
    import re
    match = re.fullmatch(r"ENABLED (WEEKLY:([A-Za-z,]+)|EVERY:(\d+)|MONTHLY:(\d+)|MONTHLYWEEK:(\d):(\w{3})) "
                         r"AT:(\d\d)-(\d\d)-(\d\d)(?: DATE:(\d{4})-(\d\d)-(\d\d))?", text)
    if match is None:
        return None
    at = (int(match.group(7)), int(match.group(8)), int(match.group(9)))
    date = (int(match.group(10)), int(match.group(11)), int(match.group(12))) if match.group(10) else None
    if match.group(2):
        return Schedule(WEEKLY, at, date=date, days=[DAY_NAMES.index(d) for d in match.group(2).split(",")])
    if match.group(3):
        return Schedule(EVERY, at, date=date, parameter=int(match.group(3)))
    if match.group(4):
        return Schedule(MONTHLY, at, date=date, parameter=int(match.group(4)))
    weekday = DAY_NAMES.index(match.group(6))
    return Schedule(MONTHLYWEEK, at, date=date, parameter=int(match.group(5)), days=[weekday], weekday=weekday)


def zone_occurrences(s, low, high):
    """The rule's occurrences as zone time points from low to high."""
    found = []
    if s.kind == EVERY:
        start, period = make(s.date, s.at), s.parameter * 60
        k = max(0, (low - start) // period)
        while start + k * period <= high:
            found.append(start + k * period)
            k += 1
        return found
    if s.kind == WEEKLY:
        day = low - low % DAY
        while day <= high:
            date = date_of(day)
            if day_of_week(date) in s.days:
                found.append(make(date, s.at))
            day += DAY
        return found
    y, m = date_of(low)[:2]
    while make((y, m, 1), (0, 0, 0)) <= high:
        if s.kind == MONTHLY:
            found.append(make((y, m, min(s.parameter, last_day(y, m))), s.at))
        else:
            found.append(make(nth_weekday(y, m, s.parameter, s.weekday), s.at))
        y, m = shift_month(y, m, 1)
    return found


def occurrence_window(s, retry):
    if s.kind == EVERY:
        return min(s.parameter, retry)
    if s.kind == WEEKLY:
        return min(retry, 7 * 1440 // len(s.days)) if len(s.days) in (1, 7) else retry
    return retry


def occurrences_main(zone, low, high, lead):
    local = Local(zone)
    for line in sys.stdin.read().splitlines():
        settings, settings_from, retry = line.split("\t")
        schedule = parse_settings(settings)
        if schedule is None:
            print("unsupported " + settings)
            continue
        effective_from = local.from_utc(int(settings_from))
        window = occurrence_window(schedule, max(int(retry), 0)) * 60
        runs = set()
        if schedule.kind == EVERY:
            # Every period of real time from the first run's instant, whatever the zone's offset does.
            start, period = local.to_utc(make(schedule.date, schedule.at)), schedule.parameter * 60
            k = max(0, (low - start) // period)
            while start + k * period <= high:
                u = start + k * period
                if u >= low and u >= int(settings_from):
                    runs.add(u)
                k += 1
            print(" ".join(str(t) for t in sorted(runs)))
            continue
        for z in zone_occurrences(schedule, local.from_utc(low) - 2 * DAY, local.from_utc(high) + 2 * DAY):
            u = local.to_utc(z)
            if z < effective_from or not low <= u <= high:
                continue
            if local.from_utc(u - lead) - z >= window:
                continue  # pushed past its window by a spring gap
            runs.add(u)
        print(" ".join(str(t) for t in sorted(runs)))


def main():
    if sys.argv[1] == "occurrences":
        occurrences_main(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]))
        return
    probe, zone, seed = sys.argv[1], sys.argv[2], int(sys.argv[3])
    cases = Cases(zone, seed)
    cases.build(zone)

    requests, expected, labels = [], [], []
    for schedule, zone_name, settings_from, previous, retry, now in cases.runs:
        fields = ["run", schedule.text(), zone_name, str(settings_from), str(previous), str(retry), str(now)]
        requests.append("\t".join(fields))
        zone_time, utc_time = next_run_in_utc(schedule, cases.converter(zone_name), settings_from, previous,
                                              retry, now)
        expected.append("%d %d" % (zone_time, utc_time))
        labels.append(" | ".join(fields[1:]))
    for seconds in cases.converts:
        requests.append("convert\t%d" % seconds)
        expected.append("%d %d" % (cases.local.from_utc(seconds), cases.local.to_utc(seconds)))
        labels.append("convert %d" % seconds)

    answers = run_probe(probe, zone, requests)
    if len(answers) != len(requests):
        print("the probe answered %d of %d requests" % (len(answers), len(requests)))
        sys.exit(2)
    differences = [(label, want, got) for label, want, got in zip(labels, expected, answers) if want != got]
    for label, want, got in differences[:25]:
        print("%s: reference %s, agent %s" % (label, want, got))
    print("%s: checked %d cases, %d differ" % (zone, len(requests), len(differences)))
    sys.exit(1 if differences else 0)


if __name__ == "__main__":
    main()
