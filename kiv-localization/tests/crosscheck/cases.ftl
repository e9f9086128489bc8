# Messages formatted both by our resolver and by the reference implementation.
simple = Hello
hello = Hello, { $name }!
welcome = Welcome, { $name }, to { $place }.
ref = { simple } world
-brand = Nimbrel
about = About { -brand }
-brand-cased =
    { $case ->
       *[nominative] Nimbrel
        [genitive] Nimbrel's
    }
settings-of = { -brand-cased(case: "genitive") } settings
emails =
    { $count ->
        [one] one email
       *[other] { $count } emails
    }
emails-plain =
    { $count ->
        [zero] no emails
        [one] one email
        [two] two emails
        [few] a few emails
        [many] many emails
       *[other] other emails
    }
pronoun =
    { $gender ->
        [male] his
        [female] her
       *[other] their
    }
exact-key =
    { $n ->
        [0] none
        [1] exactly one
       *[other] some
    }
login = Log in
    .title = Click to log in
    .aria = { $who } logs in
literal = { "literal text" } and { "\u00e9t\u00e9" }
multiline =
    First line,
    second line.
missing-arg = Value: { $missing }
missing-ref = See { does-not-exist }
plain-number = { $n }
fixed = { NUMBER($v, minimumFractionDigits: 2) }

# Broken entries: each is skipped and reported, the rest stays usable.
broken-placeable = { $x
= no identifier
-term-without-value =
after-broken = still here
