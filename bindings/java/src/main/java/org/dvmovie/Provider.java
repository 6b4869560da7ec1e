package org.dvmovie;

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
    public String country() {
        return country;
    }

    /** @return the service's provider id */
    public String providerId() {
        return providerId;
    }

    /** @return the provider name */
    public String name() {
        return name;
    }

    /** @return the logo address */
    public String logo() {
        return logo;
    }

    /** @return the service's watch type */
    public String type() {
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
