package org.dvmovie;

import org.jetbrains.annotations.Nullable;

/** One watch provider of a {@link DetailRecord}. Immutable; absent texts are null. */
public final class Provider extends Value {
    private final String country;
    private final String providerId;
    private final String name;
    private final String logo;
    private final String type;
    private final int displayPriority;

    Provider(Flat in) {
        country = in.text();
        providerId = in.text();
        name = in.text();
        logo = in.text();
        type = in.text();
        displayPriority = in.i32();
    }

    /** @return the country code */
    public @Nullable String country() {
        return country;
    }

    /** @return the service's provider id */
    public @Nullable String providerId() {
        return providerId;
    }

    /** @return the provider name */
    public @Nullable String name() {
        return name;
    }

    /** @return the logo address */
    public @Nullable String logo() {
        return logo;
    }

    /** @return the service's watch type */
    public @Nullable String type() {
        return type;
    }

    /** @return the service's display priority; 0 when absent, which is also a value */
    public int displayPriority() {
        return displayPriority;
    }

    @Override
    Object[] values() {
        return new Object[] {country, providerId, name, logo, type, displayPriority};
    }
}
