package org.dvmovie;

/**
 * The optional lists of a detail record: a detail fetch reads those named in
 * its {@code EnumSet<Section>}, and a null or empty set reads them all.
 */
public enum Section {
    /** The cast, and the related titles with it. */
    CAST,
    /** The pictures. */
    PICTURES,
    /** The watch providers. */
    PROVIDERS,
    /** The videos. */
    VIDEOS
}
