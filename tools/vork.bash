# bash completion for vork: subcommands, their options, option values, and files.
_vork() {
    local cur prev words cword
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD-1]}
    local subcommands="info check decode encode convert merge"
    local command="" i
    for ((i = 1; i < COMP_CWORD; i++)); do
        case " $subcommands " in
            *" ${COMP_WORDS[i]} "*) command=${COMP_WORDS[i]}; break ;;
        esac
    done
    case $prev in
        --format)
            COMPREPLY=($(compgen -W "png tiff pbm pdf" -- "$cur")); return ;;
        --input-format)
            COMPREPLY=($(compgen -W "png tiff pbm" -- "$cur")); return ;;
        --dpi)
            COMPREPLY=($(compgen -W "auto 100 150 200 240 300 400 600" -- "$cur")); return ;;
        --to)
            COMPREPLY=($(compgen -d -- "$cur")); return ;;
        --files-from|--report)
            COMPREPLY=($(compgen -f -- "$cur")); return ;;
        --jobs|-j|--max-memory|--shard|--variant|--black-index|--escape-width|--threshold|--title|--created|--ocr-lang|--ocr-sidecar)
            return ;;
    esac
    local options
    case $command in
        "") options="--help --version"
            if [[ $cur != -* ]]; then
                COMPREPLY=($(compgen -W "$subcommands" -- "$cur")); return
            fi ;;
        info) options="--check --json --help" ;;
        check) options="--json --hash --jobs --quiet --ocr --ocr-lang --dpi --help" ;;
        decode) options="--format --dpi --partial --overwrite --max-memory --pdfa --title --created --help" ;;
        encode) options="--input-format --max-memory --variant --black-index --bottom-up --escape-width --threshold --overwrite --help" ;;
        convert) options="--to --format --dpi --max-memory --jobs --files-from --null --shard --report --skip-existing --overwrite --keep-extension --partial --quiet --document-per-folder --pdfa --created --ocr --ocr-lang --ocr-sidecar --help" ;;
        merge) options="--format --dpi --partial --overwrite --skip-existing --files-from --null --shard --pdfa --ocr --ocr-lang --ocr-sidecar --title --created --jobs --max-memory --report --help" ;;
    esac
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
    else
        COMPREPLY=($(compgen -f -- "$cur"))
    fi
}
complete -o filenames -F _vork vork
